#include "transaction/control_files.h"

#include <chrono>

#include "primitives/atomic_write.h"
#include "primitives/bounded_read.h"
#include "primitives/json.h"
#include "primitives/paths.h"
#include "primitives/probes.h"

namespace bootstrap {
namespace {

// The application writes "commit" and "ready"; a valid version is far shorter.
constexpr std::int64_t kMarkerReadCap = 128;

}  // namespace

void progress(const std::string& jobDirectory, const std::string& id, const std::string& phase) {
  const std::string record =
      writeJsonObject({{"id", id}, {"phase", phase}, {"sinceMs", unixMillisNow()}});
  static_cast<void>(atomic(joinPath({jobDirectory, "status.json"}), record));
}

Status writeMarker(const std::string& jobDirectory, const std::string& name,
                   const std::string& targetVersion) {
  return atomic(joinPath({jobDirectory, name}), targetVersion);
}

bool markerMatches(const std::string& jobDirectory, const std::string& name,
                   const std::string& targetVersion) {
  const auto content = limited(joinPath({jobDirectory, name}), kMarkerReadCap);
  return content && *content == targetVersion;
}

bool cancelRequested(const std::string& jobDirectory) {
  return !absent(joinPath({jobDirectory, "cancel"}));
}

std::string failureRecordPath(const std::string& dataDirectory) {
  return joinPath({dataDirectory, "updates/mac/failure.json"});
}

void writeStartupFailure(const std::string& dataDirectory, const std::string& targetVersion) {
  const std::string record =
      writeJsonObject({{"reason", std::string("startup_failed")}, {"version", targetVersion}});
  static_cast<void>(atomic(failureRecordPath(dataDirectory), record));
}

void writePreparationFailure(const std::string& dataDirectory, const std::string& targetVersion) {
  const std::string record = writeJsonObject({{"at", unixMillisNow()},
                                              {"reason", std::string("preparation_failed")},
                                              {"version", targetVersion}});
  static_cast<void>(atomic(failureRecordPath(dataDirectory), record));
}

std::int64_t unixMillisNow() {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace bootstrap
