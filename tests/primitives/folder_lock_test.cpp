#include "primitives/folder_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace bootstrap
