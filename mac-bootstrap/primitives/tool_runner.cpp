#include "primitives/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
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

struct childProcess {
  pid_t pid = -1;
  bool reaped = false;
  bool killed = false;
  bool lostStatus = false;  // waitpid found no such child
  int status = 0;

  void reapIfDone(int options) {
    if (reaped) return;
    int waitStatus = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &waitStatus, options)) < 0 && errno == EINTR) {
    }
    if (r == pid) {
      reaped = true;
      status = waitStatus;
    } else if (r < 0) {
      // The child is gone without a status (nothing else reaps it in this program).
      reaped = true;
      status = 0;
      lostStatus = true;
    }
  }
};

int pollTimeout(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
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
  auto timedOut = [&] {
    return std::unexpected(wrapError(tool + " timed out: ", makeError(*cancel.reason)));
  };

  int ends[2];
  if (int err = makeCloexecPipe(ends); err != 0)
    return std::unexpected(wrapError(tool + ": ", systemError("fork/exec", program, err), ": "));
  ScopedFd readEnd(ends[0]);
  ScopedFd writeEnd(ends[1]);

  spawnRequest request;
  request.program = program;
  request.arguments.reserve(arguments.size() + 1);
  request.arguments.push_back(program);
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.stdoutFd = writeEnd.fd;
  request.stderrFd = writeEnd.fd;
  Result<pid_t> started = spawnProcess(request);
  writeEnd.reset();  // the tool holds the only write end now, so its end gives EOF
  if (!started) {
    cancel.update(Clock::now());
    if (cancel.reason) return timedOut();
    return std::unexpected(wrapError(tool + ": ", std::move(started.error()), ": "));
  }

  childProcess child;
  child.pid = *started;
  std::string output;
  bool endOfOutput = false;
  std::optional<int> readErrno;
  char buffer[64 * 1024];

  while (!endOfOutput || !child.reaped) {
    Clock::time_point now = Clock::now();
    cancel.update(now);
    if (cancel.reason && !child.killed && !child.reaped) {
      // Only the tool itself: whatever it started is left to end on its own.
      ::kill(child.pid, SIGKILL);
      child.killed = true;
    }

    if (endOfOutput) {
      // The tool may keep running after closing its output; the limit still holds.
      if (cancel.reason) {
        child.reapIfDone(0);
        continue;
      }
      child.reapIfDone(WNOHANG);
      if (child.reaped) break;
      const int wait =
          pollTimeout(cancel.msUntilNext(now), static_cast<int>(kExitPollPeriod.count()));
      ::poll(nullptr, 0, wait);
      continue;
    }

    pollfd entry{readEnd.fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, cancel.msUntilNext(now));
    if (ready < 0) {
      if (errno == EINTR) continue;
      readErrno = errno;
      endOfOutput = true;
      readEnd.reset();  // a tool that writes on gets EPIPE instead of blocking
      continue;
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(readEnd.fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      endOfOutput = true;
    } else if (errno != EINTR && errno != EAGAIN) {
      readErrno = errno;
      endOfOutput = true;
      readEnd.reset();
    }
  }
  readEnd.reset();

  Status ended = exitStatusOf(child.status);
  if (ended && !readErrno && !child.lostStatus) return output;

  // A cancellation that was due by now decides the text, whatever the tool did.
  cancel.update(Clock::now());
  if (cancel.reason) return timedOut();

  Error inner = child.lostStatus ? makeError("wait: " + errnoText(ECHILD))
                : readErrno      ? systemError("read", "output", *readErrno)
                                 : std::move(ended.error());
  std::string_view shown = trimSpace(output);
  shown = shown.substr(0, std::min(shown.size(), kOutputInErrorMax));
  return std::unexpected(wrapError(tool + ": ", std::move(inner), ": " + std::string(shown)));
}

}  // namespace bootstrap
