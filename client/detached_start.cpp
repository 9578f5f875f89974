#include "detached_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "primitives/platform.h"
#include "primitives/scoped_fd.h"

namespace client {
namespace {

// What the processes after the fork tell the caller through the report pipe: each record
// is written in one piece (far below PIPE_BUF), so records never interleave.
struct report {
  int kind;  // kStarted: value is the grandchild's ID; kFailed: value is an errno
  int value;
};
constexpr int kStarted = 1;
constexpr int kFailed = 2;

void tell(int fd, int kind, int value) {
  const report r{kind, value};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

// Highest descriptor number worth marking in the grandchild; read before the fork.
int descriptorBound() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > 65536)
    return 65536;
  return static_cast<int>(limit.rlim_cur);
}

// Runs in the grandchild, so only async-signal-safe calls.
[[noreturn]] void execute(const char* program, char* const* argv, int nullFd, int reportFd,
                          int bound) {
  if (::dup2(nullFd, STDIN_FILENO) < 0) {
    tell(reportFd, kFailed, errno);
    ::_exit(127);
  }
  for (int fd = 3; fd < bound; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  // A signal the application ignores or blocks must not stay ignored in the program.
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(program, argv);
  tell(reportFd, kFailed, errno);
  ::_exit(127);
}

// Runs in the child between the caller and the program, so only async-signal-safe calls.
[[noreturn]] void detach(const char* program, char* const* argv, int nullFd, int reportFd,
                         int bound) {
  ::setsid();
  const pid_t grandchild = ::fork();
  if (grandchild == 0) execute(program, argv, nullFd, reportFd, bound);
  if (grandchild < 0) {
    tell(reportFd, kFailed, errno);
  } else {
    tell(reportFd, kStarted, static_cast<int>(grandchild));
  }
  ::_exit(0);
}

}  // namespace

bootstrap::Result<pid_t> startDetached(const std::string& program,
                                       const std::vector<std::string>& arguments) {
  auto startError = [&](int err) {
    return std::unexpected(bootstrap::systemError("fork/exec", program, err));
  };
  // Everything the processes after the fork need is made here.
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int bound = descriptorBound();

  bootstrap::scopedFd nullDevice(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!nullDevice.valid()) return startError(errno);
  int ends[2];
  if (const int err = bootstrap::makeCloexecPipe(ends); err != 0) return startError(err);
  bootstrap::scopedFd reportRead(ends[0]);
  bootstrap::scopedFd reportWrite(ends[1]);

  const pid_t child = ::fork();
  if (child < 0) return startError(errno);
  if (child == 0) detach(program.c_str(), argv.data(), nullDevice.fd, reportWrite.fd, bound);
  reportWrite.reset();
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }

  // The pipe ends when the child has exited and the program has been executed.
  pid_t started = -1;
  int failure = 0;
  report r;
  for (;;) {
    const ssize_t n = ::read(reportRead.fd, &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == kStarted) started = static_cast<pid_t>(r.value);
    if (r.kind == kFailed && failure == 0) failure = r.value;
  }
  if (failure != 0) return startError(failure);
  if (started < 0) return startError(ECHILD);
  return started;
}

}  // namespace client
