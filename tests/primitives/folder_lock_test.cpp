#include "primitives/folder_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <latch>
#include <thread>

#include "test_support.h"

namespace bootstrap {
namespace {

using testing_support::TempDir;

TEST(FolderLock, OneHolderAtATimeAcrossProcessesAndReleasedOnClose) {
  TempDir dir;
  auto held = lockFolder(dir.path);
  ASSERT_TRUE(held) << held.error().message;

  // A second open description, in this process or another, is refused at once.
  auto second = lockFolder(dir.path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, folderLockHeld);
  const pid_t child = ::fork();
  if (child == 0) _exit(lockFolder(dir.path) ? 1 : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  held->reset();
  EXPECT_TRUE(lockFolder(dir.path));
}

TEST(FolderLock, MissingFolderAndLinkAreRefusedWithTheOpenError) {
  TempDir dir;
  auto missing = lockFolder(dir.path + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + dir.path + "/absent: no such file or directory");

  ASSERT_EQ(::symlink(dir.path.c_str(), (dir.path + "/link").c_str()), 0);
  EXPECT_FALSE(lockFolder(dir.path + "/link"));
}

// Clean-ups hold the folder shared, beside each other; an update's exclusive lock taken
// meanwhile waits for them instead of being refused, while an update holding it refuses
// both at once.
TEST(FolderLock, CleanUpsShareTheFolderAndAnUpdateWaitsForThem) {
  TempDir dir;
  auto first = lockFolderShared(dir.path);
  ASSERT_TRUE(first) << first.error().message;
  auto second = lockFolderShared(dir.path);
  ASSERT_TRUE(second) << second.error().message;

  std::latch asking(1);
  Result<scopedFd> update = failWith("not yet");
  std::thread starter([&] {
    asking.count_down();
    update = lockFolder(dir.path);
  });
  asking.wait();
  ::usleep(200 * 1000);  // let the starter find the clean-ups there
  first->reset();
  second->reset();
  starter.join();
  ASSERT_TRUE(update) << update.error().message;

  auto cleanUp = lockFolderShared(dir.path);
  ASSERT_FALSE(cleanUp);
  EXPECT_EQ(cleanUp.error().message, folderLockHeld);
  auto another = lockFolder(dir.path);
  ASSERT_FALSE(another);
  EXPECT_EQ(another.error().message, folderLockHeld);
}

}  // namespace
}  // namespace bootstrap
