#include "primitives/tool_runner.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>

#include "primitives/child_process.h"
#include "primitives/paths.h"
#include "primitives/platform.h"
#include "primitives/probes.h"
#include "primitives/scoped_fd.h"
#include "primitives/white_space.h"

namespace bootstrap {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kMarkerPeriod{250};
// How often a tool that has closed its output is checked for its exit.
constexpr std::chrono::milliseconds kExitPollPeriod{10};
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

int pollTimeout(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// One tool from its start to its end: the child, the read end of its output pipe and what
// has been read from it.
struct toolRun {
  childProcess child;
  scopedFd output;
  std::string text;
  bool endOfOutput = false;
  std::optional<int> readErrno;
  bool killed = false;
};

// Starts the tool with its standard output and standard error on one close-on-exec pipe.
Result<toolRun> startTool(const std::string& program, const std::vector<std::string>& arguments) {
  int ends[2];
  if (int err = makeCloexecPipe(ends); err != 0)
    return std::unexpected(systemError("fork/exec", program, err));
  toolRun run;
  run.output = scopedFd(ends[0]);
  scopedFd writeEnd(ends[1]);

  spawnRequest request;
  request.program = program;
  request.arguments.reserve(arguments.size() + 1);
  request.arguments.push_back(program);
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.stdoutFd = writeEnd.fd;
  request.stderrFd = writeEnd.fd;
  auto started = startChild(request);
  if (!started) return std::unexpected(std::move(started.error()));
  run.child = std::move(*started);
  return run;  // `writeEnd` closes: the tool holds the only write end, so its end gives EOF
}

// Ends the reading after a failure; a tool that writes on gets EPIPE instead of blocking.
void stopReading(toolRun& run, int err) {
  run.readErrno = err;
  run.endOfOutput = true;
  run.output.reset();
}

// Waits for output or for the next tick of `cancel`, and takes what has arrived.
void readSome(toolRun& run, const cancellation& cancel, Clock::time_point now) {
  char buffer[64 * 1024];
  pollfd entry{run.output.fd, POLLIN, 0};
  const int ready = ::poll(&entry, 1, cancel.msUntilNext(now));
  if (ready < 0) {
    if (errno != EINTR) stopReading(run, errno);
    return;
  }
  if (ready == 0) return;
  const ssize_t n = ::read(run.output.fd, buffer, sizeof buffer);
  if (n > 0) {
    run.text.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0) {
    run.endOfOutput = true;
  } else if (errno != EINTR && errno != EAGAIN) {
    stopReading(run, errno);
  }
}

// After the end of its output, the tool may keep running; the limit still holds.
void awaitExit(toolRun& run, const cancellation& cancel, Clock::time_point now) {
  if (cancel.reason) {
    reapChild(run.child, true);
    return;
  }
  if (reapChild(run.child, false)) return;
  ::poll(nullptr, 0,
         pollTimeout(cancel.msUntilNext(now), static_cast<int>(kExitPollPeriod.count())));
}

// Reads the tool's output until it has ended and exited, killing it once `cancel` fires.
void readUntilExitOrStop(toolRun& run, cancellation& cancel) {
  while (!run.endOfOutput || !run.child.reaped) {
    const Clock::time_point now = Clock::now();
    cancel.update(now);
    if (cancel.reason && !run.killed && !run.child.reaped) {
      // Only the tool itself: whatever it started is left to end on its own.
      (void)signalChild(run.child, SIGKILL);
      run.killed = true;
    }
    if (run.endOfOutput) {
      awaitExit(run, cancel, now);
    } else {
      readSome(run, cancel, now);
    }
  }
  run.output.reset();
}

// The tool's output, or the error that names the tool and carries the cause.
Result<std::string> finishTool(toolRun& run, cancellation& cancel, const std::string& tool) {
  const bool statusLost = run.child.lostErrno != 0;
  Status ended = childOutcome(run.child);
  if (ended && !run.readErrno) return std::move(run.text);

  // A cancellation that was due by now decides the text, whatever the tool did.
  cancel.update(Clock::now());
  if (cancel.reason) return timedOut(tool, cancel);

  Error inner = run.readErrno && !statusLost ? systemError("read", "output", *run.readErrno)
                                             : std::move(ended.error());
  std::string_view shown = trimSpace(run.text);
  shown = shown.substr(0, std::min(shown.size(), kOutputInErrorMax));
  return std::unexpected(wrapError(tool + ": ", std::move(inner), ": " + std::string(shown)));
}

}  // namespace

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

  auto run = startTool(program, arguments);
  if (!run) {
    cancel.update(Clock::now());
    if (cancel.reason) return timedOut(tool, cancel);
    return std::unexpected(wrapError(tool + ": ", std::move(run.error()), ": "));
  }
  readUntilExitOrStop(*run, cancel);
  return finishTool(*run, cancel, tool);
}

}  // namespace bootstrap
