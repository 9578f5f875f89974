#include "primitives/folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// The update lock is a file beside the application that only its owner can open: another
// account that can read the folder (and lock the folder itself) can neither take it nor
// hold a run back.
TEST(FolderLock, TheUpdateLockIsAFileNoOtherAccountCanOpen) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  const std::string lockFile = dir.path + "/.Holvirac-update.lock";
  auto asNobody = [&](auto body) {
    const pid_t child = ::fork();
    if (child == 0) _exit(::setuid(65534) == 0 && body() ? 0 : 1);
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ::close(hold[1]);
    const int folder = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    if (::setuid(65534) != 0 || ::flock(folder, LOCK_EX | LOCK_NB) != 0) _exit(1);
    char byte;
    while (::read(hold[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  ::close(hold[0]);
  ::usleep(100 * 1000);  // the stranger holds the folder

  auto busy = applicationFolderBusy(dir.path);
  ASSERT_TRUE(busy) << busy.error().message;
  EXPECT_FALSE(*busy);
  EXPECT_FALSE(testing_support::exists(lockFile)) << "a probe makes nothing";
  auto held = lockApplicationFolder(dir.path);
  ASSERT_TRUE(held) << held.error().message;
  struct stat info;
  ASSERT_EQ(::stat(lockFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(asNobody([&] { return ::open(lockFile.c_str(), O_RDONLY) >= 0; }));
  busy = applicationFolderBusy(dir.path);
  ASSERT_TRUE(busy);
  EXPECT_TRUE(*busy);
  auto second = lockApplicationFolder(dir.path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, folderLockHeld);
  held->reset();
  ::close(hold[1]);
  ::waitpid(stranger, nullptr, 0);

  // A lock file of this account that others may open is made private again.
  ASSERT_EQ(::chmod(lockFile.c_str(), 0644), 0);
  EXPECT_TRUE(lockApplicationFolder(dir.path));
  ASSERT_EQ(::stat(lockFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace bootstrap
