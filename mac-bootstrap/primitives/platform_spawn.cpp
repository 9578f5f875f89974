#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "primitives/platform.h"
#include "primitives/scoped_fd.h"

namespace bootstrap {
namespace {

// Marks every descriptor from 3 up close-on-exec. Runs in the child between fork and
// exec, so only async-signal-safe calls; `openMax` was read before the fork.
void closeInheritedOnExec(int openMax) {
#if defined(__linux__)
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = 3; fd < openMax; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

int descriptorLimit() {
#if defined(__APPLE__)
  return ::getdtablesize();
#else
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < 1024 * 1024)
    return static_cast<int>(limit.rlim_cur);
  return 1024 * 1024;
#endif
}

// Writes errno into the report pipe and ends the child without running any of the
// parent's exit handlers.
[[noreturn]] void failChild(int reportFd) {
  const int err = errno;
  const char* bytes = reinterpret_cast<const char*>(&err);
  std::size_t left = sizeof err;
  while (left > 0) {
    const ssize_t n = ::write(reportFd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

// Everything the child needs, prepared before the fork: after it only async-signal-safe
// calls are allowed, since other threads may hold locks that the child inherits.
struct childPlan {
  std::vector<std::string> argumentCopies;
  std::vector<char*> argv;
  const char* program = nullptr;
  const char* workingDirectory = nullptr;  // nullptr: the bootstrap's own
  int sources[3] = {-1, -1, -1};           // what becomes descriptors 0, 1 and 2
  int openMax = 0;
};

// The child's side between fork and exec: places the standard descriptors, changes the
// working directory, hides every other descriptor from the program and executes it. Any
// failure is reported through `reportFd` as errno. Fork and exec rather than posix_spawn:
// its file actions cannot lift the sources above 2 before placing them, nor hide all other
// descriptors, the same way on every platform.
[[noreturn]] void execChild(const childPlan& plan, int reportFd) {
  if (reportFd <= STDERR_FILENO) reportFd = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
  // Lift every source above 2 first, so that placing one cannot overwrite another
  // (or itself, which would leave it close-on-exec).
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    lifted[i] = ::fcntl(plan.sources[i], F_DUPFD_CLOEXEC, 3);
    if (lifted[i] < 0 && plan.sources[i] > STDERR_FILENO) failChild(reportFd);
  }
  for (int i = 0; i < 3; ++i) {
    // A closed standard descriptor of the bootstrap stays closed in the child.
    if (lifted[i] < 0) {
      ::close(i);
      continue;
    }
    while (::dup2(lifted[i], i) < 0) {
      if (errno != EINTR) failChild(reportFd);
    }
  }
  if (plan.workingDirectory != nullptr && ::chdir(plan.workingDirectory) != 0) failChild(reportFd);
  closeInheritedOnExec(plan.openMax);
  ::execv(plan.program, plan.argv.data());
  failChild(reportFd);
}

// The errno the child reported, 0 when the pipe closed on a successful exec.
int childReport(int reportFd) {
  int childErrno = 0;
  std::size_t got = 0;
  char* into = reinterpret_cast<char*>(&childErrno);
  while (got < sizeof childErrno) {
    const ssize_t n = ::read(reportFd, into + got, sizeof childErrno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return 0;
  return got == sizeof childErrno ? childErrno : EIO;
}

}  // namespace

Result<pid_t> spawnProcess(const spawnRequest& request) {
  auto startError = [&](int err) {
    return std::unexpected(systemError("fork/exec", request.program, err));
  };
  childPlan plan;
  plan.argumentCopies = request.arguments;
  for (std::string& argument : plan.argumentCopies) plan.argv.push_back(argument.data());
  plan.argv.push_back(nullptr);
  plan.program = request.program.c_str();
  if (!request.workingDirectory.empty()) plan.workingDirectory = request.workingDirectory.c_str();
  plan.openMax = descriptorLimit();

  scopedFd nullDevice;
  if (request.stdinFd < 0 || request.stdoutFd < 0 || request.stderrFd < 0) {
    nullDevice = scopedFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nullDevice.valid()) return startError(errno);
  }
  // -1 means the null device for input and the bootstrap's own descriptor for output.
  plan.sources[0] = request.stdinFd < 0 ? nullDevice.fd : request.stdinFd;
  plan.sources[1] = request.stdoutFd < 0 ? STDOUT_FILENO : request.stdoutFd;
  plan.sources[2] = request.stderrFd < 0 ? STDERR_FILENO : request.stderrFd;

  int reportPipe[2];
  if (int err = makeCloexecPipe(reportPipe); err != 0) return startError(err);
  scopedFd reportRead(reportPipe[0]);
  scopedFd reportWrite(reportPipe[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return startError(errno);
  if (pid == 0) execChild(plan, reportWrite.fd);

  reportWrite.reset();
  const int childErrno = childReport(reportRead.fd);
  if (childErrno == 0) return pid;
  int ignored;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  return startError(childErrno);
}

}  // namespace bootstrap
