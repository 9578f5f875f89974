#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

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

// Writes errno into the report pipe and ends the child without running any of the
// parent's exit handlers.
[[noreturn]] void failChild(int reportFd) {
  const int err = errno;
  static_cast<void>(writeAllBytes(reportFd, &err, sizeof err));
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
  bool defaultSignals = false;  // every disposition back to its default, nothing blocked
  bool setLimit = false;        // descriptorLimit applies
  struct rlimit descriptorLimit {};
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
  if (plan.defaultSignals) setAllSignals(SIG_DFL);
  // Best effort: a program given a lower limit than the bootstrap's still runs.
  if (plan.setLimit) static_cast<void>(::setrlimit(RLIMIT_NOFILE, &plan.descriptorLimit));
  ::execv(plan.program, plan.argv.data());
  failChild(reportFd);
}

// The errno the child reported, 0 when the pipe ended with nothing in it (a report through
// close-on-exec: a successful exec).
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

// Closes every descriptor from `lowest` up. Async-signal-safe; `openMax` is
// descriptorLimit(), read before a fork.
void closeDescriptorsFrom(int lowest, int openMax) {
#if defined(__linux__)
  if (::close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0) return;
#endif
  for (int fd = lowest; fd < openMax; ++fd) ::close(fd);
}

}  // namespace

void setAllSignals(void (*action)(int)) {
  struct sigaction entry {};
  entry.sa_handler = action;
  sigemptyset(&entry.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &entry, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool writeAllBytes(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool keepDescriptors(int* fds, int count, int openMax) {
  if (count > kMostKeptDescriptors) return false;
  // Copies first, into free slots from 3 + count up: a copy never takes a source's number
  // nor one of the places 3 .. 2 + count, so no placement below overwrites what it needs.
  int copies[kMostKeptDescriptors];
  for (int i = 0; i < count; ++i) {
    copies[i] = ::fcntl(fds[i], F_DUPFD, 3 + count);
    if (copies[i] >= 0) continue;
    for (int j = 0; j < i; ++j) ::close(copies[j]);
    return false;
  }
  for (int i = 0; i < count; ++i) {
    while (::dup2(copies[i], 3 + i) < 0 && errno == EINTR) {
    }
    fds[i] = 3 + i;
  }
  closeDescriptorsFrom(3 + count, openMax);
  return true;
}

namespace {

// The waiter, in the forked child: leads a new process group, starts the program in it,
// tells the caller whether the exec succeeded (0, or its errno: one record, so that the
// caller never waits for the pipe's end, which a fork of another of its threads may hold),
// waits for the program and reports how it ended, then stays until a byte or end of file
// comes through `holdFd`.
[[noreturn]] void runWaiter(const childPlan& plan, int reportFd, int endedFd, int holdFd) {
  setAllSignals(SIG_IGN);
  // Ignored SIGCHLD would let the system reap the program, status and all.
  struct sigaction children {};
  children.sa_handler = SIG_DFL;
  sigemptyset(&children.sa_mask);
  ::sigaction(SIGCHLD, &children, nullptr);
  ::setpgid(0, 0);
  // The exec's outcome comes through a pipe of the waiter's own: it has no other thread.
  int exec[2];
  if (const int err = makeCloexecPipe(exec); err != 0) {
    errno = err;
    failChild(reportFd);
  }
  const pid_t program = ::fork();
  if (program < 0) failChild(reportFd);
  if (program == 0) execChild(plan, exec[1]);
  ::close(exec[1]);
  const int execErrno = childReport(exec[0]);
  ::close(exec[0]);
  static_cast<void>(writeAllBytes(reportFd, &execErrno, sizeof execErrno));

  // The report pipe and the program's sources close here; where they cannot, the waiter
  // keeps them, since it runs no program of its own.
  int kept[2] = {endedFd, holdFd};
  static_cast<void>(keepDescriptors(kept, 2, plan.openMax));
  endReport report;
  while (::waitpid(program, &report.waitStatus, 0) < 0) {
    if (errno == EINTR) continue;
    report.waitErrno = errno;
    break;
  }
  // The pipe stays open until the waiter exits: its end of file tells that it has gone.
  static_cast<void>(writeAllBytes(kept[0], &report, sizeof report));
  char byte;
  while (::read(kept[1], &byte, 1) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

// Everything the child needs from `request`, made before the fork. `nullDevice` receives
// the null device when the request needs it.
Result<childPlan> planFor(const spawnRequest& request, scopedFd& nullDevice) {
  childPlan plan;
  plan.argumentCopies = request.arguments;
  for (std::string& argument : plan.argumentCopies) plan.argv.push_back(argument.data());
  plan.argv.push_back(nullptr);
  plan.program = request.program.c_str();
  if (!request.workingDirectory.empty()) plan.workingDirectory = request.workingDirectory.c_str();
  plan.openMax = descriptorLimit();

  if (request.stdinFd < 0 || request.stdoutFd < 0 || request.stderrFd < 0) {
    nullDevice = scopedFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nullDevice.valid())
      return std::unexpected(systemError("fork/exec", request.program, errno));
  }
  // -1 means the null device for input and the bootstrap's own descriptor for output.
  auto source = [&](int fd, int inherited) {
    if (fd == kNullDevice) return nullDevice.fd;
    return fd < 0 ? inherited : fd;
  };
  plan.sources[0] = source(request.stdinFd, nullDevice.fd);
  plan.sources[1] = source(request.stdoutFd, STDOUT_FILENO);
  plan.sources[2] = source(request.stderrFd, STDERR_FILENO);
  plan.defaultSignals = request.defaultSignals;
  // The hard limit stays; only the soft one goes back to what the request asks for.
  if (request.descriptorLimit >= 0 && ::getrlimit(RLIMIT_NOFILE, &plan.descriptorLimit) == 0) {
    const auto wanted = static_cast<rlim_t>(request.descriptorLimit);
    if (plan.descriptorLimit.rlim_max == RLIM_INFINITY || wanted <= plan.descriptorLimit.rlim_max) {
      plan.descriptorLimit.rlim_cur = wanted;
      plan.setLimit = true;
    }
  }
  return plan;
}

// The error of a start that failed: "fork/exec PROGRAM: REASON".
std::unexpected<Error> startError(const spawnRequest& request, int err) {
  return std::unexpected(systemError("fork/exec", request.program, err));
}

}  // namespace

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

void pipeCapacityAtLeast(int fd, int bytes) {
#if defined(F_SETPIPE_SZ)
  static_cast<void>(::fcntl(fd, F_SETPIPE_SZ, bytes));
#else
  static_cast<void>(fd);
  static_cast<void>(bytes);
#endif
}

void reapEnding(pid_t pid) {
  long pauseNs = 10 * 1000;
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (r == 0) {
      // Its descriptors are closed before it becomes a zombie: a moment, seldom more.
      const timespec pause{0, pauseNs};
      ::nanosleep(&pause, nullptr);
      pauseNs = std::min(pauseNs * 2, 1000L * 1000);
    }
  }
}

void awaitWaiter(waitedSpawn& spawn) {
  // A byte rather than the pipe's end, which a fork of another thread may hold off. The
  // caller's own copy of the read end keeps the write from raising SIGPIPE when the waiter
  // has gone, and one byte always fits.
  const char go = 'g';
  static_cast<void>(writeAllBytes(spawn.hold.fd, &go, 1));
  spawn.hold.reset();
  spawn.holdRead.reset();
  spawn.ended.reset();
  reapEnding(spawn.waiter);
  spawn.waiter = -1;
}

Result<pid_t> spawnProcess(const spawnRequest& request) {
  scopedFd nullDevice;
  auto plan = planFor(request, nullDevice);
  if (!plan) return std::unexpected(std::move(plan.error()));

  int reportPipe[2];
  if (int err = makeCloexecPipe(reportPipe); err != 0) return startError(request, err);
  scopedFd reportRead(reportPipe[0]);
  scopedFd reportWrite(reportPipe[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return startError(request, errno);
  if (pid == 0) execChild(*plan, reportWrite.fd);

  reportWrite.reset();
  const int childErrno = childReport(reportRead.fd);
  if (childErrno == 0) return pid;
  reapEnding(pid);
  return startError(request, childErrno);
}

Result<waitedSpawn> spawnWaited(const spawnRequest& request) {
  scopedFd nullDevice;
  auto plan = planFor(request, nullDevice);
  if (!plan) return std::unexpected(std::move(plan.error()));
  plan->defaultSignals = true;

  int ends[2];
  if (int err = makeCloexecPipe(ends); err != 0) return startError(request, err);
  scopedFd reportRead(ends[0]), reportWrite(ends[1]);
  if (int err = makeCloexecPipe(ends); err != 0) return startError(request, err);
  waitedSpawn started;
  started.ended = scopedFd(ends[0]);
  scopedFd endedWrite(ends[1]);
  if (int err = makeCloexecPipe(ends); err != 0) return startError(request, err);
  started.holdRead = scopedFd(ends[0]);
  started.hold = scopedFd(ends[1]);

  const pid_t waiter = ::fork();
  if (waiter < 0) return startError(request, errno);
  if (waiter == 0) runWaiter(*plan, reportWrite.fd, endedWrite.fd, started.holdRead.fd);
  // Also here, so that the group exists before anyone signals it, whichever runs first.
  ::setpgid(waiter, waiter);
  started.waiter = waiter;

  reportWrite.reset();
  endedWrite.reset();
  // The waiter always tells. Nothing at all means that it was killed before it could: the
  // caller then finds it gone through `ended`, as it would a moment later.
  const int childErrno = childReport(reportRead.fd);
  if (childErrno == 0) return started;
  awaitWaiter(started);
  return startError(request, childErrno);
}

}  // namespace bootstrap
