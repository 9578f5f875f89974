#include "detached_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "primitives/folder_lock.h"
#include "primitives/platform.h"
#include "primitives/scoped_fd.h"
#include "run_record.h"

namespace client {
namespace {

// What the processes after the fork tell the caller through the report pipe: each record
// is written in one piece (far below PIPE_BUF), so records never interleave.
struct report {
  int kind;  // kStarted: value is the program's ID; kFailed: value is an errno
  int value;
};
constexpr int kStarted = 1;
constexpr int kFailed = 2;

// How often the watcher looks for the program's end while it runs.
constexpr int kReapPeriodMs = 250;

// The temporary beside the run's end record, renamed over it once written whole.
constexpr char kRunEndTemporary[] = "bootstrap.end.next";
constexpr char kRunLogTemporary[] = "bootstrap.log.next";

void tell(int fd, int kind, int value) {
  const report r{kind, value};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

// Everything the processes after the fork use, made before it: after the fork only
// async-signal-safe calls are allowed, since other threads may hold locks the child
// inherits. Every descriptor here is above 2 and close-on-exec.
struct watchPlan {
  const char* program;
  char* const* argv;
  int openMax;
  bool standardOpen[3];  // which of the caller's descriptors 0, 1 and 2 were open
  // The descriptors, in the order the watcher keeps them at 3 and up: the log first, as the
  // program's descriptor 3.
  enum { kLog, kReport, kErrorRead, kErrorWrite, kJob, kNull, kCount };
  int fds[kCount];
};

// The program, in the watcher's child: the null device on 0, the caller's standard output
// on 1 (the watcher put the null device there when the caller had none), the watcher's
// pipe on 2 and the run's log on 3. With that descriptor the program shares the log's lock,
// so a reader takes the lock only once neither the watcher nor the program runs; the
// program passes no descriptor above 2 to anything it starts.
[[noreturn]] void execute(const watchPlan& plan) {
  const int* fds = plan.fds;
  const int report = fds[watchPlan::kReport];
  if (::dup2(fds[watchPlan::kNull], STDIN_FILENO) < 0 ||
      ::dup2(fds[watchPlan::kErrorWrite], STDERR_FILENO) < 0) {
    tell(report, kFailed, errno);
    ::_exit(127);
  }
  // The watcher's copies are not close-on-exec: the log stays, the report pipe until the exec.
  for (int i = 0; i < watchPlan::kCount; ++i) {
    if (i != watchPlan::kReport && i != watchPlan::kLog) ::close(fds[i]);
  }
  ::fcntl(report, F_SETFD, FD_CLOEXEC);
  bootstrap::setAllSignals(SIG_DFL);
  ::execv(plan.program, plan.argv);
  tell(report, kFailed, errno);
  ::_exit(127);
}

// Decimal text of a non-negative number into `out`; returns its length. Async-signal-safe.
std::size_t decimal(int value, char* out) {
  char reversed[12];
  std::size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < sizeof reversed);
  for (std::size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

// Writes how the program ended, "exit N" or "signal N", whole through a temporary and a
// rename in the job directory. When the directory has gone (a successful run removes it)
// there is nowhere to write and nothing to say.
void recordEnd(int jobFd, int waitStatus) {
  char text[32];
  std::size_t length = 0;
  auto add = [&](const char* part) {
    while (*part != '\0') text[length++] = *part++;
  };
  if (WIFSIGNALED(waitStatus)) {
    add("signal ");
    length += decimal(WTERMSIG(waitStatus), text + length);
  } else {
    add("exit ");
    length += decimal(WEXITSTATUS(waitStatus), text + length);
  }
  const int fd = ::openat(jobFd, kRunEndTemporary,
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = bootstrap::writeAllBytes(fd, text, length);
  if (::close(fd) == 0 && written) {
    ::renameat(jobFd, kRunEndTemporary, jobFd, kRunEnd.data());
  } else {
    ::unlinkat(jobFd, kRunEndTemporary, 0);
  }
}

// What the watcher does with the program's standard error: passes every byte on to its
// own (the caller's) standard error, until a write there fails, and keeps the first
// kRunLogCap bytes in the log.
struct errorCopy {
  int logFd;
  std::int64_t logLeft = kRunLogCap;
  bool forwarding = true;

  void take(const char* bytes, std::size_t size) {
    if (forwarding) forwarding = bootstrap::writeAllBytes(STDERR_FILENO, bytes, size);
    const std::size_t left = static_cast<std::size_t>(logLeft);
    const std::size_t kept = size < left ? size : left;
    if (kept > 0 && bootstrap::writeAllBytes(logFd, bytes, kept))
      logLeft -= static_cast<std::int64_t>(kept);
  }
};

// Reads what the pipe holds now, up to more than a pipe's capacity, so that a writer that
// never pauses cannot keep the watcher from its other work; false at end of file or on a
// failure.
bool copyAvailable(int errorRead, errorCopy& copy, char* buffer, std::size_t size) {
  for (int reads = 0; reads < 256;) {
    const ssize_t n = ::read(errorRead, buffer, size);
    if (n > 0) {
      copy.take(buffer, static_cast<std::size_t>(n));
      ++reads;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
  return true;
}

// The watcher: starts the program as its own child, copies its standard error, records
// its end and copies on until no process holds the pipe any more (the application the
// program relaunches inherits it). Holds the log's lock for its whole life, so that a
// reader can tell a watcher that was killed. Only async-signal-safe calls.
[[noreturn]] void watch(watchPlan plan) {
  bootstrap::setAllSignals(SIG_DFL);
  // A reader of the caller's standard error that has gone must not end the watcher.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  // The caller's closed standard descriptors get the null device, its input always.
  ::dup2(plan.fds[watchPlan::kNull], STDIN_FILENO);
  for (int i = 1; i < 3; ++i) {
    if (!plan.standardOpen[i]) ::dup2(plan.fds[watchPlan::kNull], i);
  }
  // The program must inherit nothing of the caller's: without room to move the watcher's
  // own descriptors it is not started.
  if (!bootstrap::keepDescriptors(plan.fds, watchPlan::kCount, plan.openMax)) {
    tell(plan.fds[watchPlan::kReport], kFailed, EMFILE);
    ::_exit(127);
  }

  const pid_t program = ::fork();
  if (program == 0) execute(plan);
  const int report = plan.fds[watchPlan::kReport];
  if (program < 0) {
    tell(report, kFailed, errno);
    ::_exit(127);
  }
  tell(report, kStarted, static_cast<int>(program));
  ::close(report);
  ::close(plan.fds[watchPlan::kErrorWrite]);
  ::close(plan.fds[watchPlan::kNull]);

  const int errorRead = plan.fds[watchPlan::kErrorRead];
  errorCopy copy{plan.fds[watchPlan::kLog]};
  char buffer[16384];
  bool running = true;
  bool open = true;
  while (open || running) {
    if (open) {
      pollfd entry{errorRead, POLLIN, 0};
      if (::poll(&entry, 1, running ? kReapPeriodMs : -1) > 0)
        open = copyAvailable(errorRead, copy, buffer, sizeof buffer);
    }
    if (!running) continue;
    int status = 0;
    // At end of file the program may still be on its way out: wait for it.
    const pid_t r = ::waitpid(program, &status, open ? WNOHANG : 0);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    running = false;
    if (r != program) continue;  // no status to record: a reader sees the lock go
    // What the program wrote before it ended is in the pipe: into the log before the end.
    if (open) open = copyAvailable(errorRead, copy, buffer, sizeof buffer);
    recordEnd(plan.fds[watchPlan::kJob], status);
    ::close(plan.fds[watchPlan::kJob]);
  }
  ::_exit(0);
}

// Runs in the child between the caller and the watcher, so only async-signal-safe calls.
[[noreturn]] void detach(const watchPlan& plan) {
  bootstrap::setAllSignals(SIG_DFL);
  ::setsid();
  const pid_t watcher = ::fork();
  if (watcher == 0) watch(plan);
  if (watcher < 0) tell(plan.fds[watchPlan::kReport], kFailed, errno);
  ::_exit(0);
}

// `fd`, or a close-on-exec copy above 2 when it took the place of a closed standard
// descriptor: the children's 0, 1 and 2 are placed from these.
int aboveStandard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// The run's log, made under a temporary name, locked, then put in place: a reader never
// finds it unlocked while its watcher lives. Refused while another watcher holds it. The
// log in place is looked at only once the temporary is locked: two starts at once then
// cannot both find no log and both put theirs in place.
bootstrap::Result<bootstrap::scopedFd> makeRunLog(int jobFd, const std::string& directory) {
  const std::string logPath = directory + "/" + std::string(kRunLog);
  const std::string temporary = directory + "/" + kRunLogTemporary;
  bootstrap::scopedFd log(aboveStandard(
      ::openat(jobFd, kRunLogTemporary,
               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644)));
  if (!log.valid()) return std::unexpected(bootstrap::systemError("open", temporary, errno));
  struct stat info;
  if (::fstat(log.fd, &info) != 0 || !S_ISREG(info.st_mode))
    return std::unexpected(bootstrap::systemError("open", temporary, EINVAL));
  auto locked = bootstrap::lockedExclusive(log.fd, temporary, false);
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (!*locked) return bootstrap::failWith(std::string(kAlreadyStarted));
  bootstrap::scopedFd existing(
      ::openat(jobFd, kRunLog.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (existing.valid() && ::flock(existing.fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return bootstrap::failWith(std::string(kAlreadyStarted));
    return std::unexpected(bootstrap::systemError("flock", logPath, errno));
  }
  existing.reset();
  // A record of an earlier run of this job would tell of an end that has not come.
  if (::unlinkat(jobFd, kRunEnd.data(), 0) != 0 && errno != ENOENT)
    return std::unexpected(
        bootstrap::systemError("remove", directory + "/" + std::string(kRunEnd), errno));
  if (::renameat(jobFd, kRunLogTemporary, jobFd, kRunLog.data()) != 0)
    return std::unexpected(
        bootstrap::renameError(temporary, logPath, bootstrap::renameErrno(errno)));
  return log;
}

// Reads the report pipe until every process after the fork has closed it: the program has
// been executed, or something failed.
bootstrap::Result<pid_t> startedProgram(int reportFd, const std::string& program) {
  pid_t started = -1;
  int failure = 0;
  report r;
  for (;;) {
    const ssize_t n = ::read(reportFd, &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == kStarted) started = static_cast<pid_t>(r.value);
    if (r.kind == kFailed && failure == 0) failure = r.value;
  }
  if (failure == 0 && started < 0) failure = ECHILD;
  if (failure != 0) return std::unexpected(bootstrap::systemError("fork/exec", program, failure));
  return started;
}

}  // namespace

bootstrap::Result<pid_t> startDetached(const std::string& program,
                                       const std::vector<std::string>& arguments,
                                       const std::string& jobDirectory) {
  auto startError = [&](int err) {
    return std::unexpected(bootstrap::systemError("fork/exec", program, err));
  };
  watchPlan plan{};
  // Before anything is opened, which could take the place of a closed one.
  for (int i = 0; i < 3; ++i) plan.standardOpen[i] = ::fcntl(i, F_GETFD) >= 0;
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.openMax = bootstrap::descriptorLimit();

  bootstrap::scopedFd job(
      aboveStandard(::open(jobDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (!job.valid()) return std::unexpected(bootstrap::systemError("open", jobDirectory, errno));
  bootstrap::scopedFd nullDevice(aboveStandard(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!nullDevice.valid()) return startError(errno);
  int ends[2];
  if (const int err = bootstrap::makeCloexecPipe(ends); err != 0) return startError(err);
  bootstrap::scopedFd reportRead(aboveStandard(ends[0])), reportWrite(aboveStandard(ends[1]));
  if (const int err = bootstrap::makeCloexecPipe(ends); err != 0) return startError(err);
  bootstrap::scopedFd errorRead(aboveStandard(ends[0])), errorWrite(aboveStandard(ends[1]));
  if (!reportRead.valid() || !reportWrite.valid() || !errorRead.valid() || !errorWrite.valid())
    return startError(errno);
  if (::fcntl(errorRead.fd, F_SETFL, O_NONBLOCK) != 0) return startError(errno);
  auto log = makeRunLog(job.fd, jobDirectory);
  if (!log) return std::unexpected(std::move(log.error()));

  plan.fds[watchPlan::kReport] = reportWrite.fd;
  plan.fds[watchPlan::kErrorRead] = errorRead.fd;
  plan.fds[watchPlan::kErrorWrite] = errorWrite.fd;
  plan.fds[watchPlan::kLog] = log->fd;
  plan.fds[watchPlan::kJob] = job.fd;
  plan.fds[watchPlan::kNull] = nullDevice.fd;

  const pid_t child = ::fork();
  if (child < 0) return startError(errno);
  if (child == 0) detach(plan);
  reportWrite.reset();
  auto started = startedProgram(reportRead.fd, program);
  // Not a blocking wait: with SIGCHLD ignored it would wait for every child of the caller.
  bootstrap::reapEnding(child);
  return started;
}

}  // namespace client
