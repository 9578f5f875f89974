/*
 * Tests for the absent and alive probes. absent is checked against paths that fail in different
 * ways. alive is checked against a forked child whose end the test controls through a pipe,
 * against numbers that are not single process ids, and, as root, against a process another user
 * cannot signal.
 */
#include "primitives/probes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

#include "support/test_support.h"

namespace bootstrap {
namespace {

using testing_support::TempDir;
using testing_support::writeFile;

TEST(AbsentTest, OnlyANonexistentPathIsAbsent) {
  TempDir dir;
  writeFile(dir.path + "/file", "x");
  ASSERT_EQ(::symlink((dir.path + "/nowhere").c_str(), (dir.path + "/dangling").c_str()), 0);
  struct row {
    const char* name;
    std::string path;
    bool absent;
  };
  // Only a path with no entry counts as absent. A dangling link still exists as a link, and
  // not-a-directory or name-too-long failures are not taken as proof of absence.
  const row rows[] = {
      {"missing", dir.path + "/missing", true},
      {"empty path", "", true},
      {"missing parent", dir.path + "/missing/cancel", true},
      {"regular file", dir.path + "/file", false},
      {"directory", dir.path, false},
      {"dangling symbolic link", dir.path + "/dangling", false},
      {"parent is a regular file", dir.path + "/file/cancel", false},
      {"name too long", dir.path + "/" + std::string(300, 'n'), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(absent(r.path), r.absent);
  }
}

TEST(AliveTest, AnExitedProcessIsGoneWhetherReapedOrNot) {
  EXPECT_TRUE(alive(::getpid()));
  // The child blocks reading the gate until the parent closes the write end, so it is certainly
  // running while the watch is made.
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(gate[1]);
    char byte;
    static_cast<void>(::read(gate[0], &byte, 1));
    ::_exit(0);
  }
  ::close(gate[0]);
  processEndWatch watch = watchedProcess(child);
  EXPECT_TRUE(alive(watch));
  EXPECT_TRUE(alive(child));
  ::close(gate[1]);
  // Ended but not reaped: the process is a zombie, which has ended all the same.
  siginfo_t info{};
  // WNOWAIT collects the exit without reaping it, leaving the child a zombie for the first pair of
  // checks.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(alive(watch)) << "a watch made while it ran";
  EXPECT_FALSE(alive(child)) << "a look at the zombie";
  int status;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(alive(watch));
  EXPECT_FALSE(alive(child));
}

TEST(AliveTest, IdentifiersOutsideTheProcessIdRangeAreNotAlive) {
  const std::int64_t self = ::getpid();
  struct row {
    const char* name;
    std::int64_t pid;
  };
  // Passed to kill, zero and negative values would address process groups or every process, so
  // none of them may count as alive.
  const row rows[] = {
      // Truncated to 32 bits this would be the test's own process.
      {"own pid plus 2^32", self + (std::int64_t{1} << 32)},
      {"largest 64-bit value", std::numeric_limits<std::int64_t>::max()},
      {"zero (own process group)", 0},
      {"minus one (every process)", -1},
      {"minus own pid (a process group)", -self},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(alive(r.pid));
  }
}

TEST(AliveTest, AProcessOfAnotherUserIsAlive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // setgid comes before setuid because once root is dropped the group change would be refused.
  // Exit 2 keeps a failed user switch apart from alive returning false.
  if (child == 0) {
    // As nobody, signal 0 to the root-owned test process is refused with EPERM.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(alive(parent) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace bootstrap
