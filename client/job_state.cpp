#include "job_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <thread>

#include "primitives/atomic_write.h"
#include "primitives/bounded_read.h"
#include "primitives/json.h"
#include "primitives/paths.h"
#include "primitives/probes.h"
#include "primitives/protocol.h"
#include "primitives/scoped_fd.h"
#include "run_record.h"

namespace client {
namespace {

using namespace std::chrono_literals;
namespace protocol = bootstrap::protocol;

constexpr std::int64_t kStatusCap = 4096;
// An error text carries a tool's output; it is read whole up to this size.
constexpr std::int64_t kErrorCap = 1024 * 1024;
constexpr auto kPollPause = 50ms;

// The phase of a status record; "" for a record that does not parse or names no phase.
std::string phaseOf(const std::string& record) {
  auto parsed = bootstrap::parseJson(record);
  if (!parsed) return "";
  auto members = bootstrap::decodeObject(*parsed);
  if (!members) return "";
  std::string phase;
  for (const auto& [name, value] : *members) {
    if (bootstrap::jsonKeyIndex(name, {protocol::kStatusPhase}) == 0 &&
        !bootstrap::decodeString(value, phase))
      return "";
  }
  for (std::string_view known : protocol::kPhases) {
    if (phase == known) return phase;
  }
  return "";
}

// The beginnings of the bootstrap's one line on standard error.
constexpr std::array<std::string_view, 2> kBootstrapLines = {protocol::kPreflightFailedLine,
                                                             protocol::kFailedLine};
constexpr std::int64_t kRunEndCap = 64;

// How the run ended, from "exit N" or "signal N"; false for anything else.
bool parseRunEnd(std::string_view record, jobState& state) {
  int* field = nullptr;
  for (auto [word, into] : {std::pair{std::string_view("exit "), &state.exitStatus},
                            std::pair{std::string_view("signal "), &state.exitSignal}}) {
    if (record.starts_with(word)) {
      record.remove_prefix(word.size());
      field = into;
    }
  }
  if (field == nullptr || record.empty() || record.size() > 3) return false;
  int value = 0;
  for (char c : record) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *field = value;
  return true;
}

// True when the run's log `name` in the directory `dirFd` is there and no watcher holds its
// lock.
bool watcherGone(int dirFd, const char* name) {
  bootstrap::scopedFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat info;
  if (::fstat(fd.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (::flock(fd.fd, LOCK_SH | LOCK_NB) != 0) return false;
  ::flock(fd.fd, LOCK_UN);
  return true;
}

// The bootstrap's line in the run's log: the last that begins as the bootstrap's own do,
// else the first line (a program that could not start at all says why there).
std::string bootstrapLine(const std::string& log) {
  std::string_view first, found;
  bool haveFirst = false;
  std::string_view rest = log;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!haveFirst) {
      first = line;
      haveFirst = true;
    }
    for (std::string_view start : kBootstrapLines) {
      if (line.starts_with(start)) found = line;
    }
  }
  return std::string(found.empty() ? first : found);
}

// Fills the run's end from the watcher's record.
void readRunEnd(const std::string& jobDirectory, jobState& state) {
  const std::string endPath = bootstrap::joinPath({jobDirectory, kRunEnd});
  const std::string logPath = bootstrap::joinPath({jobDirectory, kRunLog});
  auto endKnown = [&](jobState& into) {
    auto record = readRegular(endPath, kRunEndCap);
    return record && parseRunEnd(*record, into);
  };
  jobState end;
  // The watcher lets go of the lock only after its record: a record that came between the
  // two looks still counts.
  if (!endKnown(end)) {
    if (!watcherGone(AT_FDCWD, logPath.c_str())) return;  // running, or not started here
    (void)endKnown(end);
  }
  state.ended = true;
  state.exitStatus = end.exitStatus;
  state.exitSignal = end.exitSignal;
  if (auto log = readRegular(logPath, kRunLogCap)) state.message = bootstrapLine(*log);
  // With nothing recorded, a full file system is the reason there is to give: the watcher
  // could write neither the log nor the end record, nor the bootstrap its "error".
  struct statvfs space;
  if (state.message.empty() && state.exitStatus < 0 && state.exitSignal == 0 &&
      ::statvfs(jobDirectory.c_str(), &space) == 0 && space.f_bavail == 0)
    state.message = std::string(kRunNotRecorded);
}

}  // namespace

bool runEnded(int jobFd) {
  struct stat info;
  if (::fstatat(jobFd, kRunEnd.data(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
    return true;
  return watcherGone(jobFd, kRunLog.data());
}

std::optional<std::string> readRegular(const std::string& path, std::int64_t cap) {
  // The bounded read refuses a FIFO or device at once and fails on a directory.
  auto content = bootstrap::limited(path, cap);
  if (!content) return std::nullopt;
  return *content;
}

jobState readJobState(const std::string& jobDirectory) {
  jobState state;
  struct stat info;
  state.exists = ::stat(jobDirectory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  if (!state.exists) return state;
  auto at = [&](std::string_view name) { return bootstrap::joinPath({jobDirectory, name}); };
  if (auto status = readRegular(at(protocol::kStatusFile), kStatusCap))
    state.phase = phaseOf(*status);
  auto prepared = readRegular(at(protocol::kPreparedMarker), protocol::kMarkerCap);
  if (prepared && !prepared->empty()) state.prepared = std::move(prepared);
  state.accepted = readRegular(at(protocol::kAcceptedMarker), protocol::kMarkerCap).has_value();
  if (auto error = readRegular(at(protocol::kErrorFile), kErrorCap)) {
    state.failed = true;
    state.error = std::move(*error);
  }
  readRunEnd(jobDirectory, state);
  return state;
}

waited waitJobState(const std::string& jobDirectory,
                    const std::function<bool(const jobState&)>& changed,
                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    waited result{readJobState(jobDirectory), false};
    result.changed = changed(result.state);
    const auto now = std::chrono::steady_clock::now();
    if (result.changed || now >= deadline) return result;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kPollPause, deadline - now));
  }
}

bootstrap::Result<std::string> preparedVersion(const std::string& jobDirectory) {
  auto version = readRegular(bootstrap::joinPath({jobDirectory, protocol::kPreparedMarker}),
                             protocol::kMarkerCap);
  if (!version || version->empty()) return bootstrap::failWith("update not prepared");
  return *version;
}

bootstrap::Status writeCommit(const std::string& jobDirectory, const std::string& version) {
  return bootstrap::atomic(bootstrap::joinPath({jobDirectory, protocol::kCommitMarker}), version);
}

bootstrap::Status requestCancel(const std::string& jobDirectory) {
  const std::string marker = bootstrap::joinPath({jobDirectory, protocol::kCancelMarker});
  if (!bootstrap::absent(marker)) return {};
  return bootstrap::atomic(marker, "");
}

}  // namespace client
