#include "primitives/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <csignal>
#include <filesystem>
#include <functional>

#include "support/test_support.h"

namespace bootstrap {
namespace {

using testing_support::exists;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

struct AtomicTest : ::testing::Test {
  TempDir dir;
  std::string path = dir.path + "/status.json";
  std::string temporary = path + ".next";
};

TEST_F(AtomicTest, CreatesTheFileWithOwnerOnlyPermissions) {
  // Umask 022 alone would still let group and other read bits through, yet only 0600 is accepted.
  const mode_t old = ::umask(022);
  auto written = atomic(path, "{\"phase\":\"verifying\"}");
  ::umask(old);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(readFile(path), "{\"phase\":\"verifying\"}");
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Masking with 07777 drops the file-type bits of st_mode.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_FALSE(exists(temporary));
}

TEST_F(AtomicTest, ReplacesExistingContentWholeOverAStaleTemporary) {
  writeFile(path, "old content that is longer than the new one");
  // Both stale texts are longer than "new", so any tail left from reusing either file without
  // truncating it would show in the read below.
  writeFile(temporary, "an incomplete temporary from an earlier run, longer still");
  ASSERT_TRUE(atomic(path, "new"));
  EXPECT_EQ(readFile(path), "new");
  EXPECT_FALSE(exists(temporary));
}

TEST_F(AtomicTest, MissingDirectoryFailsAtOpenOfTheTemporary) {
  const std::string inMissing = dir.path + "/missing/error";
  auto written = atomic(inMissing, "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message,
            "open " + dir.path + "/missing/error.next: no such file or directory");
  // The failed call must not create the missing parent directory.
  EXPECT_FALSE(exists(dir.path + "/missing"));
}

TEST_F(AtomicTest, WriteFailureLeavesThePathUntouched) {
  writeFile(path, "previous");
  // A file-size limit of zero makes the write itself fail.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG, "file too large", instead of
  // killing the test process.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit none = old;
  // Only the soft limit drops to zero, and the hard limit stays, so the old soft value can be
  // restored without privilege.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  auto written = atomic(path, "next");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "write " + temporary + ": file too large");
  EXPECT_EQ(readFile(path), "previous");
}

// Whatever lies at the temporary's name is removed and the temporary made afresh: a
// symbolic link is not followed, a FIFO not waited on.
TEST_F(AtomicTest, NeverWritesThroughALinkOrWaitsOnAFifoAtTheTemporary) {
  const std::string target = dir.path + "/target";
  struct row {
    const char* name;
    std::function<void()> plant;
  };
  const row rows[] = {
      {"link to a file",
       [&] {
         writeFile(target, "kept");
         // The target holds "kept" first; if the link were followed, the later check would find
         // "next" there.
         ASSERT_EQ(::symlink(target.c_str(), temporary.c_str()), 0);
       }},
      {"dangling link", [&] { ASSERT_EQ(::symlink(target.c_str(), temporary.c_str()), 0); }},
      {"FIFO without a reader", [&] { ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(temporary);
    std::filesystem::remove(target);
    writeFile(path, "previous");
    r.plant();
    // Only the link-to-a-file row has a target. For the dangling link, a target appearing
    // afterwards would mean the link was followed and its target created.
    const bool hadTarget = exists(target);
    auto written = atomic(path, "next");
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(readFile(path), "next");
    EXPECT_FALSE(exists(temporary));
    if (hadTarget) {
      EXPECT_EQ(readFile(target), "kept");
    } else {
      EXPECT_FALSE(exists(target));
    }
  }
}

// A hard link planted at the temporary's name, to a file outside, is never written through:
// the temporary is made afresh, so the outside file keeps its content, mode and time, and
// the new file has the mode asked for, whatever the old one or the planted one had.
TEST_F(AtomicTest, NeverWritesThroughAHardLinkAtTheTemporary) {
  struct row {
    const char* name;
    mode_t asked;
  };
  const row rows[] = {{"owner only, as by default", 0600}, {"readable by all", 0644}};
  const std::string outside = dir.path + "/outside";
  // Content, mode, links and modification time of the outside file.
  auto snapshot = [&] {
    struct stat info;
    if (::stat(outside.c_str(), &info) != 0) return std::string("(missing)");
    return readFile(outside) + " mode=" + std::to_string(info.st_mode) +
           " mtime=" + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec);
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(temporary);
    writeFile(outside, "someone else's file");
    // 0666 differs from both asked modes and from the 0640 of path, so a mode copied from either
    // file would fail the check.
    ASSERT_EQ(::chmod(outside.c_str(), 0666), 0);
    writeFile(path, "previous", 0640);
    // The hard link makes the temporary name and the outside file one inode, so writing through it
    // would change the outside file.
    ASSERT_EQ(::link(outside.c_str(), temporary.c_str()), 0);
    const std::string before = snapshot();
    // Umask 0 takes the umask out of play, so only the asked mode can explain the result.
    const mode_t old = ::umask(0);
    // The 0600 row uses the two-argument form, so it also checks the default mode.
    auto written = r.asked == 0600 ? atomic(path, "next") : atomic(path, "next", r.asked);
    ::umask(old);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(readFile(path), "next");
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, r.asked);
    // One link on the new file shows it is a fresh inode, not the planted one.
    EXPECT_EQ(info.st_nlink, 1u);
    ASSERT_EQ(::stat(outside.c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u) << "the planted link is gone";
  }
}

// The same file gets the same mode whatever was left behind at the temporary's name and
// whatever the umask: the mode asked for, exactly.
TEST_F(AtomicTest, ModeIsTheOneAskedForWhateverWasLeftBehind) {
  struct row {
    const char* name;
    mode_t staleMode;  // 0: no stale temporary
    mode_t umask;
    mode_t asked;
  };
  // Worked cases: umask 0277 on 0600 would plainly give 0400, and umask 077 on 0644 would give
  // 0600. The rows still expect 0600 and 0644. Stale temporaries at 0400, 0644 or 0755 must not
  // pass their mode on.
  const row rows[] = {
      {"nothing left behind", 0, 022, 0600},
      {"stale temporary readable by all", 0644, 022, 0600},
      {"stale read-only temporary", 0400, 022, 0600},
      {"stale executable temporary", 0755, 0, 0600},
      {"umask that takes the owner's write bit", 0, 0277, 0600},
      {"readable by all asked, strict umask", 0644, 077, 0644},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(path);
    std::filesystem::remove(temporary);
    if (r.staleMode != 0) writeFile(temporary, "left by an earlier run", r.staleMode);
    const mode_t old = ::umask(r.umask);
    auto written = r.asked == 0600 ? atomic(path, "1.1.0") : atomic(path, "1.1.0", r.asked);
    ::umask(old);
    ASSERT_TRUE(written) << written.error().message;
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, r.asked);
    EXPECT_EQ(readFile(path), "1.1.0");
  }
}

TEST_F(AtomicTest, DirectoryAtThePathRefusesTheRenameAndKeepsTheTemporary) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  writeFile(path + "/inside", "kept");
  auto written = atomic(path, "complete content");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "rename " + temporary + " " + path + ": file exists");
  // A failed rename leaves the fully written temporary in place rather than removing it.
  EXPECT_EQ(readFile(temporary), "complete content");
  EXPECT_EQ(readFile(path + "/inside"), "kept");
}

// The temporary reaches stable storage before the rename: a flush that fails stops the
// write with the path untouched, and the complete temporary stays. The child process
// runs `atomic` under a seccomp filter that makes every fsync fail with EIO.
TEST_F(AtomicTest, FlushFailureStopsBeforeTheRename) {
#if defined(__linux__)
  writeFile(path, "previous");
  // The child reports atomic's result as text through this pipe, since it always exits with 0.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // The filter checks the architecture first, and on anything but x86-64 it jumps to allow, so
    // no call is refused there. Otherwise it loads the syscall number and returns EIO for fsync
    // only.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // No-new-privileges must be set before an unprivileged process may install a filter. If either
    // call fails, the child sends "no seccomp" and the parent skips.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ssize_t ignored = ::write(report[1], "no seccomp", 10);
      (void)ignored;
      ::_exit(0);
    }
    // Only the child is filtered, so the parent's own reads and asserts are unaffected.
    auto written = atomic(path, "next");
    const std::string message = written ? "success" : written.error().message;
    ssize_t ignored = ::write(report[1], message.data(), message.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(report[1]);
  std::string message;
  char buffer[512];
  // Reads until end of file, which comes once the child exits, because the parent has already
  // closed its copy of the write end.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) message.append(buffer, n);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child always exits with 0, so any other status means it crashed or was killed.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (message == "no seccomp") GTEST_SKIP() << "seccomp filters are not allowed here";
  EXPECT_EQ(message, "fsync " + temporary + ": input/output error");
  EXPECT_EQ(readFile(path), "previous");
  // The temporary keeps the full content, since the write finished before the failed flush.
  EXPECT_EQ(readFile(temporary), "next");
#else
  GTEST_SKIP() << "the fault is injected with a Linux seccomp filter";
#endif
}

}  // namespace
}  // namespace bootstrap
