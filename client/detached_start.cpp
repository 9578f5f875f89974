#include "detached_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "primitives/folder_lock.h"
#include "primitives/platform.h"
#include "primitives/scoped_fd.h"
#include "run_record.h"

namespace client {
namespace {

// What the processes after the fork tell the caller through the report pipe: each record
// is written in one piece (far below PIPE_BUF), so records never interleave. The start
// ends at kStarted or kFailed, not at the pipe's end of file: a fork of another thread of
// the caller (without exec) holds a copy of the pipe's write end for as long as it lives.
struct report {
  int kind;  // kWatcher: the watcher's ID; kStarted: the program's ID; kFailed: an errno
  int value;
  int step;  // with kFailed: the step that failed
};
constexpr int kStarted = 1;
constexpr int kFailed = 2;
constexpr int kWatcher = 3;
constexpr int kRefused = 4;  // another watcher holds the job's log
constexpr int kBusy = 5;     // another process held the job directory for kTurnWaitMs

// The steps of making the run's record, in the child, that can fail; each becomes its own
// message in the caller.
enum step {
  kStepStart,  // fork or exec: "fork/exec PROGRAM: REASON"
  kStepTurn,
  kStepOldLog,
  kStepNewLog,
  kStepOldEnd,
  kStepPlaceLog,
  kStepMakeFifo,
  kStepOpenFifo,
};

// How often the watcher looks for the program's end while it runs.
constexpr int kReapPeriodMs = 250;
// How often the caller looks whether the processes that are to report still live.
constexpr int kReportPollMs = 50;
// The longest the caller waits for the watcher's report, which follows the exec at once.
constexpr int kReportWaitMs = 30 * 1000;
// Starts of one job take turns on the job directory's lock, in the child; a clean-up holds
// it for a moment. The longest a start waits for it, and how often it looks.
constexpr int kTurnWaitMs = 2 * 1000;
constexpr int kTurnPollMs = 20;

// The temporary beside the run's end record, renamed over it once written whole.
constexpr char kRunEndTemporary[] = "bootstrap.end.next";
constexpr char kRunLogTemporary[] = "bootstrap.log.next";
// The FIFO that becomes the program's standard error; its name goes once both ends are open.
constexpr char kErrorFifo[] = "bootstrap.stderr.next";
constexpr int kErrorFifoCapacity = 1024 * 1024;

void tell(int fd, int kind, int value, int failedStep = kStepStart) {
  const report r{kind, value, failedStep};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

// Everything the processes after the fork use, made before it: after the fork only
// async-signal-safe calls are allowed, since other threads may hold locks the child
// inherits. Every descriptor here is above 2 and close-on-exec.
struct watchPlan {
  const char* program;
  char* const* argv;
  const char* errorFifo;  // the FIFO's path, made in the child
  int openMax;
  bool standardOpen[3];  // which of the caller's descriptors 0, 1 and 2 were open
  // The descriptors, in the order the watcher keeps them at 3 and up: the log first, as the
  // program's descriptor 3.
  enum { kLog, kReport, kErrorRead, kErrorWrite, kJob, kNull, kCount };
  int fds[kCount];
};

// Writes errno into the watcher's exec report and ends the child.
[[noreturn]] void execFailed(int execReport) {
  const int err = errno;
  static_cast<void>(bootstrap::writeAllBytes(execReport, &err, sizeof err));
  ::_exit(127);
}

// The program, in the watcher's child: the null device on 0 and on 1 (the watcher's own),
// the error FIFO's writing end on 2 and the run's log on 3. With that descriptor the program shares
// the log's lock, so a reader takes the lock only once neither the watcher nor the program runs;
// the program passes no descriptor above 2 to anything it starts. A failed exec is told through
// `execReport`, which closes on a successful one.
[[noreturn]] void execute(const watchPlan& plan, int execReport) {
  const int* fds = plan.fds;
  if (::dup2(fds[watchPlan::kNull], STDIN_FILENO) < 0 ||
      ::dup2(fds[watchPlan::kErrorWrite], STDERR_FILENO) < 0)
    execFailed(execReport);
  // The watcher's copies are not close-on-exec: only the log stays.
  for (int i = 0; i < watchPlan::kCount; ++i) {
    if (i != watchPlan::kLog) ::close(fds[i]);
  }
  bootstrap::setAllSignals(SIG_DFL);
  ::execv(plan.program, plan.argv);
  execFailed(execReport);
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
  // Made afresh: what lies at the temporary's name may be a link into someone else's file.
  ::unlinkat(jobFd, kRunEndTemporary, 0);
  const int fd =
      ::openat(jobFd, kRunEndTemporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Exactly the mode of every control file, whatever the caller's umask.
  const bool written = ::fchmod(fd, 0600) == 0 && bootstrap::writeAllBytes(fd, text, length);
  if (::close(fd) == 0 && written) {
    ::renameat(jobFd, kRunEndTemporary, jobFd, kRunEnd.data());
  } else {
    ::unlinkat(jobFd, kRunEndTemporary, 0);
  }
}

// Does nothing: SIGALRM only interrupts a write to the caller's standard error that would
// block after all.
void interrupted(int) {}

// Passes on to the watcher's own (the caller's) standard error what it takes at once, in
// pieces of at most PIPE_BUF, which a pipe or terminal that polls writable takes without
// blocking; the rest is dropped. The caller's descriptor is shared with the caller and is
// not made non-blocking; should another writer fill it between the poll and the write, the
// alarm ends the wait. False once the descriptor is unusable (no reader any more).
bool passOn(const char* bytes, std::size_t size) {
  while (size > 0) {
    pollfd entry{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready == 0;
    if (entry.revents & (POLLERR | POLLNVAL)) return false;
    if (!(entry.revents & POLLOUT)) return true;
    ::alarm(1);
    const ssize_t n = ::write(STDERR_FILENO, bytes, size < PIPE_BUF ? size : PIPE_BUF);
    const int err = errno;
    ::alarm(0);
    if (n < 0) return err == EINTR || err == EAGAIN;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// What the watcher does with the program's standard error: passes it on to the caller's
// standard error as far as that takes it at once, until that fails, and keeps the first
// kRunLogCap bytes in the log.
struct errorCopy {
  int logFd;
  std::int64_t logLeft = kRunLogCap;
  bool forwarding = true;

  void take(const char* bytes, std::size_t size) {
    if (forwarding) forwarding = passOn(bytes, size);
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

// Starts the program as the watcher's child and returns its ID, or -1 with errno set when
// the fork failed. `execErrno` is what made the exec fail (the child then ends with status
// 127), 0 once it has been executed. The exec's outcome comes through a pipe of the
// watcher's own, which no other thread can have copied.
pid_t startProgram(const watchPlan& plan, int& execErrno) {
  execErrno = 0;
  int exec[2];
  if (const int err = bootstrap::makeCloexecPipe(exec); err != 0) {
    errno = err;
    return -1;
  }
  const pid_t program = ::fork();
  if (program == 0) execute(plan, exec[1]);
  const int forkErrno = errno;
  ::close(exec[1]);
  std::size_t got = 0;
  while (program > 0 && got < sizeof execErrno) {
    const ssize_t n =
        ::read(exec[0], reinterpret_cast<char*>(&execErrno) + got, sizeof execErrno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(exec[0]);
  if (got != 0 && got != sizeof execErrno) execErrno = EIO;
  errno = forkErrno;
  return program;
}

// The watcher: starts the program as its own child, copies its standard error, records
// its end and copies on until no process can write to the FIFO any more (the application
// the program relaunches inherits it). Holds the log's lock for its whole life, so that a
// reader can tell a watcher that was killed. Only async-signal-safe calls.
[[noreturn]] void watch(watchPlan plan) {
  bootstrap::setAllSignals(SIG_DFL);
  // A reader of the caller's standard error that has gone must not end the watcher.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  struct sigaction alarmed {};
  alarmed.sa_handler = interrupted;  // no SA_RESTART: the write returns
  sigemptyset(&alarmed.sa_mask);
  ::sigaction(SIGALRM, &alarmed, nullptr);
  // The null device on input and output: holding the caller's standard output would keep a
  // reader of it (`app | tee`) waiting for the bootstrap. Standard error, the pass-through's
  // target, gets it only when the caller had none.
  ::dup2(plan.fds[watchPlan::kNull], STDIN_FILENO);
  ::dup2(plan.fds[watchPlan::kNull], STDOUT_FILENO);
  if (!plan.standardOpen[STDERR_FILENO]) ::dup2(plan.fds[watchPlan::kNull], STDERR_FILENO);
  // The program must inherit nothing of the caller's: without room to move the watcher's
  // own descriptors it is not started.
  if (!bootstrap::keepDescriptors(plan.fds, watchPlan::kCount, plan.openMax)) {
    tell(plan.fds[watchPlan::kReport], kFailed, EMFILE);
    ::_exit(127);
  }

  int execErrno = 0;
  const pid_t program = startProgram(plan, execErrno);
  const int report = plan.fds[watchPlan::kReport];
  if (program < 0) {
    tell(report, kFailed, errno);
    ::_exit(127);
  }
  tell(report, execErrno == 0 ? kStarted : kFailed, execErrno == 0 ? program : execErrno);
  ::close(report);
  ::close(plan.fds[watchPlan::kErrorWrite]);
  ::close(plan.fds[watchPlan::kNull]);

  const int errorRead = plan.fds[watchPlan::kErrorRead];
  errorCopy copy{plan.fds[watchPlan::kLog]};
  char buffer[16384];
  // A program that could not be executed ends with status 127, recorded like any end.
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

// What failed in the child, for the caller's report.
struct childFailure {
  int kind = kFailed;
  int err = 0;
  int failedStep = kStepStart;
};

// Takes the job directory's turn: an exclusive flock, tried without blocking every
// kTurnPollMs for up to kTurnWaitMs. Only this child and the watcher ever hold the turn or
// the log's lock, so no fork of another thread of the caller can keep them held. The
// descriptor, or -1 with `failure` set.
int takeTurn(int jobFd, childFailure& failure) {
  const int turn = ::openat(jobFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (turn < 0) {
    failure = {kFailed, errno, kStepTurn};
    return -1;
  }
  for (int waited = 0;; waited += kTurnPollMs) {
    if (::flock(turn, LOCK_EX | LOCK_NB) == 0) return turn;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || waited >= kTurnWaitMs) {
      ::close(turn);
      failure = {err == EWOULDBLOCK ? kBusy : kFailed, err, kStepTurn};
      return -1;
    }
    const timespec pause{0, kTurnPollMs * 1000L * 1000L};
    ::nanosleep(&pause, nullptr);
  }
}

// The run's log, made afresh under a temporary name, locked, then put in place, so that a
// reader never finds it unlocked while its watcher lives; refused while another watcher
// holds the log in place. A record of an earlier run's end goes: it would tell of an end
// that has not come. In the child, under the turn: async-signal-safe calls only.
bool madeRunLog(watchPlan& plan, childFailure& failure) {
  const int jobFd = plan.fds[watchPlan::kJob];
  const int existing =
      ::openat(jobFd, kRunLog.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (existing >= 0) {
    const bool held = ::flock(existing, LOCK_SH | LOCK_NB) != 0;
    const int err = errno;
    ::close(existing);
    if (held) {
      failure = {err == EWOULDBLOCK ? kRefused : kFailed, err, kStepOldLog};
      return false;
    }
  }
  // Made afresh: what lies at the temporary's name may be a link into someone else's file.
  ::unlinkat(jobFd, kRunLogTemporary, 0);
  const int log = aboveStandard(::openat(
      jobFd, kRunLogTemporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  plan.fds[watchPlan::kLog] = log;
  // Exactly the mode of every control file, whatever the caller's umask.
  if (log < 0 || ::fchmod(log, 0600) != 0 || ::flock(log, LOCK_EX | LOCK_NB) != 0) {
    failure = {kFailed, errno, kStepNewLog};
    return false;
  }
  if (::unlinkat(jobFd, kRunEnd.data(), 0) != 0 && errno != ENOENT) {
    failure = {kFailed, errno, kStepOldEnd};
    return false;
  }
  if (::renameat(jobFd, kRunLogTemporary, jobFd, kRunLog.data()) != 0) {
    failure = {kFailed, errno, kStepPlaceLog};
    return false;
  }
  return true;
}

// The two ends of the program's standard error: a FIFO made afresh in the job directory,
// opened once for the watcher's reading and once for reading and writing, which becomes the
// program's descriptor 2, and then unnamed. A FIFO rather than a pipe for that one
// descriptor: whoever writes through it holds a reading end too, so a write never raises
// SIGPIPE, whether the watcher lives or not; and it is non-blocking, so a write the watcher
// cannot take at once (it has gone) fails with EAGAIN instead of waiting. The watcher still
// sees end of file once no process holds the descriptor. In the child.
bool madeErrorFifo(watchPlan& plan, childFailure& failure) {
  const int jobFd = plan.fds[watchPlan::kJob];
  ::unlinkat(jobFd, kErrorFifo, 0);
  if (::mkfifo(plan.errorFifo, 0600) != 0) {
    failure = {kFailed, errno, kStepMakeFifo};
    return false;
  }
  const int flags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  const int readEnd = aboveStandard(::openat(jobFd, kErrorFifo, O_RDONLY | flags));
  int err = errno;
  const int writeEnd =
      readEnd < 0 ? -1 : aboveStandard(::openat(jobFd, kErrorFifo, O_RDWR | flags));
  if (readEnd >= 0) err = errno;
  ::unlinkat(jobFd, kErrorFifo, 0);
  plan.fds[watchPlan::kErrorRead] = readEnd;
  plan.fds[watchPlan::kErrorWrite] = writeEnd;
  struct stat a, b;
  if (readEnd >= 0 && writeEnd >= 0) {
    err = EINVAL;
    if (::fstat(readEnd, &a) == 0 && ::fstat(writeEnd, &b) == 0 && S_ISFIFO(a.st_mode) &&
        a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      // Room for a burst while the watcher is busy, where the system grants it.
      bootstrap::pipeCapacityAtLeast(readEnd, kErrorFifoCapacity);
      return true;
    }
  }
  failure = {kFailed, err, kStepOpenFifo};
  return false;
}

// Runs in the child between the caller and the watcher, so only async-signal-safe calls:
// makes the run's record under the job's turn, then starts the watcher, which keeps the
// log (and its lock) for its life.
[[noreturn]] void detach(watchPlan plan) {
  bootstrap::setAllSignals(SIG_DFL);
  ::setsid();
  const int report = plan.fds[watchPlan::kReport];
  childFailure failure;
  const int turn = takeTurn(plan.fds[watchPlan::kJob], failure);
  if (turn < 0 || !madeRunLog(plan, failure) || !madeErrorFifo(plan, failure)) {
    tell(report, failure.kind, failure.err, failure.failedStep);
    ::_exit(0);
  }
  // The log is in place and locked: a start that takes the turn now is refused.
  ::close(turn);
  const pid_t watcher = ::fork();
  if (watcher == 0) watch(plan);
  const int forkErrno = errno;
  // From now on only the watcher and the program hold the log: a reader sees its lock go
  // with them, whatever becomes of this process.
  for (int i : {watchPlan::kLog, watchPlan::kErrorRead, watchPlan::kErrorWrite})
    ::close(plan.fds[i]);
  tell(report, watcher > 0 ? kWatcher : kFailed, watcher > 0 ? watcher : forkErrno);
  ::_exit(0);
}

// True once `pid`, this process's child, has ended (reaped here or by anyone else).
bool childEnded(pid_t pid) {
  pid_t r;
  while ((r = ::waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
  }
  return r != 0;
}

// The caller's message for what the child reports as failed.
bootstrap::Error childError(const report& r, const std::string& program,
                            const std::string& directory) {
  auto in = [&](std::string_view name) { return directory + "/" + std::string(name); };
  switch (r.step) {
    case kStepTurn:
      return bootstrap::systemError("flock", directory, r.value);
    case kStepOldLog:
      return bootstrap::systemError("flock", in(kRunLog), r.value);
    case kStepNewLog:
      return bootstrap::systemError("open", in(kRunLogTemporary), r.value);
    case kStepOldEnd:
      return bootstrap::systemError("remove", in(kRunEnd), r.value);
    case kStepPlaceLog:
      return bootstrap::renameError(in(kRunLogTemporary), in(kRunLog),
                                    bootstrap::renameErrno(r.value));
    case kStepMakeFifo:
      return bootstrap::systemError("mkfifo", in(kErrorFifo), r.value);
    case kStepOpenFifo:
      return bootstrap::systemError("open", in(kErrorFifo), r.value);
    default:
      return bootstrap::systemError("fork/exec", program, r.value);
  }
}

// The answer when every process that could tell has gone without a word (killed): the
// program runs while its log's lock is held, since only the watcher and the program hold
// it; -1 then stands for its unknown ID. Otherwise it is not running, and whether it ran at
// all cannot be told.
bootstrap::Result<pid_t> startUntold(const std::string& directory) {
  const std::string log = directory + "/" + std::string(kRunLog);
  bootstrap::scopedFd fd(::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.valid() && ::flock(fd.fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) return -1;
  fd.locked = fd.valid();
  return bootstrap::failWith(std::string(kStartUntold));
}

// Waits for the word that ends the start: the program has been executed, or something
// failed. Not for the pipe's end of file, which a fork of another thread may hold off: while
// no word has come, it looks every kReportPollMs whether a process that can still send
// one lives, the process in between (`child`) until it has named the watcher, then the
// watcher. `childGone` tells whether `child` has been seen ended, and so may no longer be
// waited for.
bootstrap::Result<pid_t> startedProgram(int reportFd, pid_t child, const std::string& program,
                                        const std::string& directory, bool& childGone) {
  pid_t watcher = -1;
  for (int waited = 0; waited < kReportWaitMs; waited += kReportPollMs) {
    pollfd entry{reportFd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, kReportPollMs);
    if (ready > 0) {
      report r;
      const ssize_t n = ::read(reportFd, &r, sizeof r);
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof r)) return startUntold(directory);  // all gone
      switch (r.kind) {
        case kStarted:
          return static_cast<pid_t>(r.value);
        case kFailed:
          return std::unexpected(childError(r, program, directory));
        case kRefused:
          return bootstrap::failWith(std::string(kAlreadyStarted));
        case kBusy:
          return bootstrap::failWith(std::string(kJobDirectoryHeld) + directory);
        case kWatcher:
          watcher = static_cast<pid_t>(r.value);
          break;
        default:
          break;
      }
      continue;
    }
    if (ready < 0 && errno != EINTR)
      return std::unexpected(bootstrap::systemError("poll", directory, errno));
    // A word sent before a process ended is in the pipe by the next poll.
    if (watcher > 0 ? ::kill(watcher, 0) != 0 && errno == ESRCH : childGone)
      return startUntold(directory);
    if (watcher < 0 && !childGone) childGone = childEnded(child);
  }
  return startUntold(directory);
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
  const std::string fifo = jobDirectory + "/" + kErrorFifo;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.errorFifo = fifo.c_str();
  plan.openMax = bootstrap::descriptorLimit();

  // Nothing opened here is locked: the job's turn and the log's lock are taken in the child,
  // so that no fork of another thread of the caller can hold them.
  bootstrap::scopedFd job(
      aboveStandard(::open(jobDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (!job.valid()) return std::unexpected(bootstrap::systemError("open", jobDirectory, errno));
  bootstrap::scopedFd nullDevice(aboveStandard(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!nullDevice.valid()) return startError(errno);
  int ends[2];
  if (const int err = bootstrap::makeCloexecPipe(ends); err != 0) return startError(err);
  bootstrap::scopedFd reportRead(aboveStandard(ends[0])), reportWrite(aboveStandard(ends[1]));
  if (!reportRead.valid() || !reportWrite.valid()) return startError(errno);

  for (int& fd : plan.fds) fd = -1;
  plan.fds[watchPlan::kReport] = reportWrite.fd;
  plan.fds[watchPlan::kJob] = job.fd;
  plan.fds[watchPlan::kNull] = nullDevice.fd;

  const pid_t child = ::fork();
  if (child < 0) return startError(errno);
  if (child == 0) detach(plan);
  reportWrite.reset();
  bool childGone = false;
  auto started = startedProgram(reportRead.fd, child, program, jobDirectory, childGone);
  // Not a blocking wait: with SIGCHLD ignored it would wait for every child of the caller.
  if (!childGone) bootstrap::reapEnding(child);
  return started;
}

}  // namespace client
