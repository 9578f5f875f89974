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

}  // namespace

Result<pid_t> spawnProcess(const spawnRequest& request) {
  auto startError = [&](int err) {
    return std::unexpected(systemError("fork/exec", request.program, err));
  };

  // Everything the child needs is prepared here: after fork only async-signal-safe
  // calls are allowed, since other threads may hold locks that the child inherits.
  std::vector<std::string> argumentCopies = request.arguments;
  std::vector<char*> argv;
  argv.reserve(argumentCopies.size() + 1);
  for (std::string& argument : argumentCopies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const char* program = request.program.c_str();
  const char* workingDirectory =
      request.workingDirectory.empty() ? nullptr : request.workingDirectory.c_str();
  const int openMax = descriptorLimit();

  ScopedFd nullDevice;
  if (request.stdinFd < 0 || request.stdoutFd < 0 || request.stderrFd < 0) {
    nullDevice = ScopedFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nullDevice.valid()) return startError(errno);
  }
  // -1 means the null device for input and the bootstrap's own descriptor for output.
  const int sources[3] = {
      request.stdinFd < 0 ? nullDevice.fd : request.stdinFd,
      request.stdoutFd < 0 ? STDOUT_FILENO : request.stdoutFd,
      request.stderrFd < 0 ? STDERR_FILENO : request.stderrFd,
  };

  int reportPipe[2];
  if (int err = makeCloexecPipe(reportPipe); err != 0) return startError(err);
  ScopedFd reportRead(reportPipe[0]);
  ScopedFd reportWrite(reportPipe[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return startError(errno);
  if (pid == 0) {
    int reportFd = reportWrite.fd;
    if (reportFd <= STDERR_FILENO) reportFd = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
    // Lift every source above 2 first, so that placing one cannot overwrite another
    // (or itself, which would leave it close-on-exec).
    int lifted[3];
    for (int i = 0; i < 3; ++i) {
      lifted[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
      if (lifted[i] < 0 && sources[i] > STDERR_FILENO) failChild(reportFd);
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
    if (workingDirectory != nullptr && ::chdir(workingDirectory) != 0) failChild(reportFd);
    closeInheritedOnExec(openMax);
    ::execv(program, argv.data());
    failChild(reportFd);
  }

  reportWrite.reset();
  int childErrno = 0;
  std::size_t got = 0;
  char* into = reinterpret_cast<char*>(&childErrno);
  while (got < sizeof childErrno) {
    const ssize_t n = ::read(reportRead.fd, into + got, sizeof childErrno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return pid;  // the pipe closed on a successful exec

  int ignored;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  return startError(got == sizeof childErrno ? childErrno : EIO);
}

}  // namespace bootstrap
