/*
 * Tests for platform wrappers: file-system queries, directory exchange, same-mount checks and
 * process spawning. Each test works inside its own TempDir. Failures are checked by exact message
 * text of the form "<call> <path>: <lowercase error>". The spawn tests use a fixture whose helper
 * waits for the child, and they also check that failed starts leave no unreaped children.
 */
#include "primitives/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "primitives/scoped_fd.h"
#include "support/test_support.h"

namespace bootstrap {
namespace {

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(FileSystemOfTest, DescribesTheFileSystemOrNamesTheFailure) {
  TempDir dir;
  auto info = fileSystemOf(dir.path);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_GT(info->blockSize, 0u);

  auto missing = fileSystemOf(dir.path + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "statfs " + dir.path + "/missing: no such file or directory");
}

// Two directories trade places in one step; a missing side is a failure, not a refusal of the
// exchange itself, so the caller does not fall back to renames for it.
TEST(ExchangeEntriesTest, SwapsTwoDirectoriesOrSaysWhy) {
  TempDir dir;
  const std::string a = dir.path + "/a", b = dir.path + "/b";
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
  writeFile(a + "/which", "a");
  writeFile(b + "/which", "b");
  // exchangeEntries returns 0 on success and the errno value otherwise, so its result can be
  // passed straight to exchangeRefused.
  ASSERT_EQ(exchangeEntries(a, b), 0);
  EXPECT_EQ(readFile(a + "/which"), "b");
  EXPECT_EQ(readFile(b + "/which"), "a");

  const int missing = exchangeEntries(a, dir.path + "/missing");
  EXPECT_EQ(missing, ENOENT);
  EXPECT_FALSE(exchangeRefused(missing));
  EXPECT_TRUE(exchangeRefused(EINVAL));
  EXPECT_TRUE(exchangeRefused(ENOTSUP));
  // The failed exchange left a untouched, still holding b's file from the first swap.
  EXPECT_EQ(readFile(a + "/which"), "b");
}

TEST(SameFileSystemTest, ComparesMountsNotJustFileSystemKinds) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir.path + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir.path + "/b").c_str(), 0755), 0);
  EXPECT_TRUE(sameFileSystem(dir.path + "/a", dir.path + "/b"));
  EXPECT_FALSE(sameFileSystem(dir.path, "/proc"));
  // A path that cannot be examined compares as different instead of being reported as an error.
  EXPECT_FALSE(sameFileSystem(dir.path, dir.path + "/missing"));

  // Two tmpfs mounts may share a zero identifier; only the device number differs.
  if (::mount("none", (dir.path + "/a").c_str(), "tmpfs", 0, nullptr) != 0)
    GTEST_SKIP() << "cannot mount tmpfs here";
  // This is measured while only a is mounted, so it compares the new tmpfs against the temporary
  // directory's own file system. The result is checked only after both mounts are removed.
  const bool separated = !sameFileSystem(dir.path + "/a", dir.path + "/b");
  if (::mount("none", (dir.path + "/b").c_str(), "tmpfs", 0, nullptr) == 0) {
    EXPECT_FALSE(sameFileSystem(dir.path + "/a", dir.path + "/b"));
    ::umount((dir.path + "/b").c_str());
  }
  ::umount((dir.path + "/a").c_str());
  EXPECT_TRUE(separated);
}

struct SpawnTest : ::testing::Test {
  TempDir dir;

  // Runs the request, waits for the child and returns its wait status.
  int runToEnd(const spawnRequest& request) {
    auto pid = spawnProcess(request);
    EXPECT_TRUE(pid) << pid.error().message;
    // Returning -1 here avoids passing a missing pid to waitpid.
    if (!pid) return -1;
    int status = -1;
    EXPECT_EQ(::waitpid(*pid, &status, 0), *pid);
    return status;
  }
};

TEST_F(SpawnTest, StartFailuresNameTheProgram) {
  writeFile(dir.path + "/not-executable", "#!/bin/sh\n", 0644);
  struct row {
    const char* name;
    std::string program;
    std::string workingDirectory;
    std::string message;
  };
  // A working directory that does not exist is reported under the program's name, and a bare
  // program name is not looked up in PATH.
  const row rows[] = {
      {"missing program", dir.path + "/missing", "",
       "fork/exec " + dir.path + "/missing: no such file or directory"},
      {"not executable", dir.path + "/not-executable", "",
       "fork/exec " + dir.path + "/not-executable: permission denied"},
      {"missing working directory", "/bin/true", dir.path + "/gone",
       "fork/exec /bin/true: no such file or directory"},
      {"relative name is not searched for", "true", "",
       "fork/exec true: no such file or directory"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    spawnRequest request;
    request.program = r.program;
    request.arguments = {r.program};
    request.workingDirectory = r.workingDirectory;
    auto pid = spawnProcess(request);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().message, r.message);
  }
  // Every failed child has been reaped.
  int status;
  // With pid -1 and WNOHANG, waitpid fails with ECHILD only when the process has no children at
  // all, zombies included.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(SpawnTest, ChildGetsArgumentsDirectoryAndOnlyTheStandardDescriptors) {
  // Without close-on-exec this descriptor would be inherited.
  scopedFd leaked(::open(dir.path.c_str(), O_RDONLY));
  ASSERT_TRUE(leaked.valid());
  const std::string out = dir.path + "/out";
  // outFile is close-on-exec yet reaches the child as standard output, so the spawn must duplicate
  // it onto descriptor 1 rather than rely on inheritance.
  scopedFd outFile(::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(outFile.valid());
  ASSERT_EQ(::mkdir((dir.path + "/work").c_str(), 0755), 0);

  spawnRequest request;
  request.program = "/bin/sh";
  request.arguments = {
      "/bin/sh",
      "-c",
      "pwd -P; printf '%s|' \"$0\" \"$@\"; echo; ls /proc/$$/fd; readlink /proc/$$/fd/0; true",
      "zero",
      "a b",
      ""};
  request.workingDirectory = dir.path + "/work";
  request.stdoutFd = outFile.fd;
  EXPECT_EQ(runToEnd(request), 0);
  // $0 takes the first argument after the script, and the empty last argument shows as an empty
  // field between bars. Standard input, left unset in the request, is /dev/null.
  EXPECT_EQ(readFile(out), dir.path + "/work\nzero|a b||\n0\n1\n2\n/dev/null\n");
}

}  // namespace
}  // namespace bootstrap
