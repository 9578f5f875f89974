#include "primitives/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>

#include "primitives/exit_status.h"
#include "primitives/paths.h"
#include "primitives/platform.h"
#include "primitives/probes.h"
#include "primitives/scoped_fd.h"
#include "primitives/white_space.h"

namespace bootstrap {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kMarkerPeriod{250};
constexpr std::size_t kOutputInErrorMax = 4096;

// The run's cancellation signal together with the cancel watcher's ticks. Both are
// scheduled from the start of the call; the first reason to fire stays.
struct cancellation {
  Clock::time_point deadline;
  bool watchMarker = false;
  std::string marker;
  Clock::time_point nextLook;
  std::optional<std::string> reason;

  // Fires whatever is due at `now`.
  void update(Clock::time_point now) {
    if (reason) return;
    if (now >= deadline) {
      reason = "context deadline exceeded";
      return;
    }
    if (watchMarker && now >= nextLook) {
      if (!absent(marker)) {
        reason = "context canceled";
        return;
      }
      // Like a ticker, looks that fell behind are dropped rather than bunched up.
      while (nextLook <= now) nextLook += kMarkerPeriod;
    }
  }

  // Milliseconds until the next thing that may fire; -1 when nothing can any more.
  int msUntilNext(Clock::time_point now) const {
    if (reason) return -1;
    Clock::time_point next = deadline;
    if (watchMarker) next = std::min(next, nextLook);
    if (next <= now) return 0;
    // Round up so that a wake-up never comes before the moment it waits for.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<long long>(wait, 60 * 1000));
  }
};

std::unexpected<Error> timedOut(const std::string& tool, const cancellation& cancel) {
  return std::unexpected(wrapError(tool + " timed out: ", makeError(*cancel.reason)));
}

// One tool from its start to its end: the waiter that reports the tool's end, the read end
// of the output pipe and what has been read from it. Every way out stops the tool's process
// group and reaps the waiter.
struct toolRun {
  waitedSpawn spawn;
  scopedFd output;
  std::string text;
  bool endOfOutput = false;
  std::optional<int> readErrno;
  std::optional<endReport> end;  // how the tool ended, once the waiter has told
  bool waiterGone = false;       // the waiter ended without telling
  bool groupStopped = false;

  toolRun() = default;
  toolRun(const toolRun&) = delete;
  toolRun& operator=(const toolRun&) = delete;
  ~toolRun() {
    if (spawn.waiter <= 0) return;
    stopGroup();
    awaitWaiter(spawn);
  }

  // SIGKILL to the tool and everything it started that stayed in its group, also when the
  // waiter has gone: until it is reaped below, the waiter's process ID, and so the group's,
  // cannot be taken by another process, and while the tool lives the group is there.
  void stopGroup() {
    if (groupStopped) return;
    groupStopped = true;
    ::kill(-spawn.waiter, SIGKILL);
  }
};

// Starts the tool with its standard output and standard error on one close-on-exec pipe.
Status startTool(toolRun& run, const std::string& program,
                 const std::vector<std::string>& arguments) {
  int ends[2];
  if (int err = makeCloexecPipe(ends); err != 0)
    return std::unexpected(systemError("fork/exec", program, err));
  run.output = scopedFd(ends[0]);
  scopedFd writeEnd(ends[1]);

  spawnRequest request;
  request.program = program;
  request.arguments.reserve(arguments.size() + 1);
  request.arguments.push_back(program);
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.stdoutFd = writeEnd.fd;
  request.stderrFd = writeEnd.fd;
  auto started = spawnWaited(request);
  if (!started) return std::unexpected(std::move(started.error()));
  run.spawn = std::move(*started);
  return {};  // `writeEnd` closes: only the tool and what it starts can write any more
}

// Ends the reading after a failure; a tool that writes on gets EPIPE instead of blocking.
void stopReading(toolRun& run, int err) {
  run.readErrno = err;
  run.endOfOutput = true;
  run.output.reset();
}

// Takes one piece of output; false when nothing was there.
bool readOnce(toolRun& run) {
  char buffer[64 * 1024];
  const ssize_t n = ::read(run.output.fd, buffer, sizeof buffer);
  if (n > 0) {
    run.text.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  if (n == 0) {
    run.endOfOutput = true;
  } else if (errno != EINTR && errno != EAGAIN) {
    stopReading(run, errno);
  }
  return false;
}

// Takes the waiter's report, or notes that it ended without one.
void readEnd(toolRun& run) {
  endReport report;
  ssize_t n;
  while ((n = ::read(run.spawn.ended.fd, &report, sizeof report)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof report)) {
    run.end = report;
  } else {
    run.waiterGone = true;
  }
}

// Waits for output, for the tool's end or for the next tick of `cancel`, and takes what
// has arrived.
void readSome(toolRun& run, const cancellation& cancel, Clock::time_point now) {
  pollfd entries[2] = {{run.spawn.ended.fd, POLLIN, 0}, {run.output.fd, POLLIN, 0}};
  const nfds_t count = run.endOfOutput ? 1 : 2;
  const int ready = ::poll(entries, count, cancel.msUntilNext(now));
  if (ready < 0) {
    if (errno != EINTR && !run.endOfOutput) stopReading(run, errno);
    return;
  }
  if (count == 2 && entries[1].revents != 0) readOnce(run);
  if (entries[0].revents != 0) readEnd(run);
}

// Once the tool has ended, takes what is already in the pipe without waiting for whatever
// the tool left behind; the limit still holds.
void drainOutput(toolRun& run, cancellation& cancel) {
  if (run.endOfOutput) return;
  const int flags = ::fcntl(run.output.fd, F_GETFL);
  if (flags < 0 || ::fcntl(run.output.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    stopReading(run, errno);
    return;
  }
  while (!run.endOfOutput) {
    cancel.update(Clock::now());
    if (cancel.reason || !readOnce(run)) break;
  }
}

// Reads the tool's output until the tool has ended or `cancel` fires, then stops its group.
void readUntilEndOrStop(toolRun& run, cancellation& cancel) {
  while (!run.end && !run.waiterGone) {
    cancel.update(Clock::now());
    if (cancel.reason) {
      run.stopGroup();
      return;
    }
    readSome(run, cancel, Clock::now());
  }
  // Whatever the tool started that still runs is not the tool's to wait for.
  run.stopGroup();
  drainOutput(run, cancel);
  run.output.reset();
}

// How the tool ended, as its waiter told it.
Status toolOutcome(const toolRun& run) {
  if (!run.end) return failWith("wait: exit status lost");
  return waitOutcome(run.end->waitErrno, run.end->waitStatus);
}

// The tool's output, or the error that names the tool and carries the cause.
Result<std::string> finishTool(toolRun& run, cancellation& cancel, const std::string& tool) {
  const bool statusKnown = run.end && run.end->waitErrno == 0;
  Status ended = toolOutcome(run);
  if (ended && !run.readErrno) return std::move(run.text);

  // A cancellation that was due by now decides the text, whatever the tool did.
  cancel.update(Clock::now());
  if (cancel.reason) return timedOut(tool, cancel);

  Error inner = run.readErrno && statusKnown ? systemError("read", "output", *run.readErrno)
                                             : std::move(ended.error());
  std::string_view shown = trimSpace(run.text);
  shown = shown.substr(0, std::min(shown.size(), kOutputInErrorMax));
  return std::unexpected(wrapError(tool + ": ", std::move(inner), ": " + std::string(shown)));
}

}  // namespace

bool toolAnswered(const Error& error) {
  // Only an exit status that nothing else overrides becomes the cause of a runner's error
  // as "exit status N" (finishTool); every other way out has another cause.
  return error.cause != nullptr && error.cause->message.starts_with("exit status ");
}

Result<std::string> commandCancelable(const std::string& cancelMarker,
                                      std::chrono::milliseconds limit, const std::string& program,
                                      const std::vector<std::string>& arguments) {
  const Clock::time_point start = Clock::now();
  cancellation cancel;
  cancel.deadline = start + limit;
  cancel.watchMarker = !cancelMarker.empty();
  cancel.marker = cancelMarker;
  cancel.nextLook = start + kMarkerPeriod;
  const std::string tool = baseName(program);

  toolRun run;
  if (auto started = startTool(run, program, arguments); !started) {
    cancel.update(Clock::now());
    if (cancel.reason) return timedOut(tool, cancel);
    return std::unexpected(wrapError(tool + ": ", std::move(started.error()), ": "));
  }
  readUntilEndOrStop(run, cancel);
  return finishTool(run, cancel, tool);
}

}  // namespace bootstrap
