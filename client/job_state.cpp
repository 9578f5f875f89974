#include "job_state.h"

#include <sys/stat.h>

#include <array>
#include <string_view>
#include <thread>

#include "primitives/atomic_write.h"
#include "primitives/bounded_read.h"
#include "primitives/json.h"
#include "primitives/paths.h"
#include "primitives/probes.h"

namespace client {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kStatusCap = 4096;
// The bootstrap's limit on its marker reads.
constexpr std::int64_t kMarkerCap = 128;
// An error text carries a tool's output; it is read whole up to this size.
constexpr std::int64_t kErrorCap = 1024 * 1024;
constexpr auto kPollPause = 50ms;

constexpr std::array<std::string_view, 5> kPhases = {"verifying", "mounting", "copying", "checking",
                                                     "prepared"};

// The phase of a status record; "" for a record that does not parse or names no phase.
std::string phaseOf(const std::string& record) {
  auto parsed = bootstrap::parseJson(record);
  if (!parsed) return "";
  auto members = bootstrap::decodeObject(*parsed);
  if (!members) return "";
  std::string phase;
  for (const auto& [name, value] : *members) {
    if (bootstrap::jsonKeyIndex(name, {"phase"}) == 0 && !bootstrap::decodeString(value, phase))
      return "";
  }
  for (std::string_view known : kPhases) {
    if (phase == known) return phase;
  }
  return "";
}

}  // namespace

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
  if (auto status = readRegular(at("status.json"), kStatusCap)) state.phase = phaseOf(*status);
  auto prepared = readRegular(at("prepared"), kMarkerCap);
  if (prepared && !prepared->empty()) state.prepared = std::move(prepared);
  state.accepted = readRegular(at("accepted"), kMarkerCap).has_value();
  if (auto error = readRegular(at("error"), kErrorCap)) {
    state.failed = true;
    state.error = std::move(*error);
  }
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
  auto version = readRegular(bootstrap::joinPath({jobDirectory, "prepared"}), kMarkerCap);
  if (!version || version->empty()) return bootstrap::failWith("update not prepared");
  return *version;
}

bootstrap::Status writeCommit(const std::string& jobDirectory, const std::string& version) {
  return bootstrap::atomic(bootstrap::joinPath({jobDirectory, "commit"}), version);
}

bootstrap::Status requestCancel(const std::string& jobDirectory) {
  const std::string marker = bootstrap::joinPath({jobDirectory, "cancel"});
  if (!bootstrap::absent(marker)) return {};
  return bootstrap::atomic(marker, "");
}

}  // namespace client
