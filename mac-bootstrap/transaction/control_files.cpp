/*
 * Reads and writes the small control files of a job directory and the failure record in the data
 * directory. Markers are plain files holding the target version, written with `atomic` and read
 * back under a cap, then compared exactly. Status and failure records are written the same way,
 * but their results are dropped, while writeMarker returns its status to the caller.
 */
#include "transaction/control_files.h"

#include <chrono>

#include "primitives/atomic_write.h"
#include "primitives/bounded_read.h"
#include "primitives/json.h"
#include "primitives/paths.h"
#include "primitives/probes.h"
#include "primitives/protocol.h"

namespace bootstrap {

void progress(const std::string& jobDirectory, const std::string& id, std::string_view phase) {
  const std::string record =
      writeJsonObject({{std::string(protocol::kStatusId), id},
                       {std::string(protocol::kStatusPhase), std::string(phase)},
                       {std::string(protocol::kStatusSince), unixMillisNow()}});
  // Reporting is advisory: a failed write is ignored so that it never stops the job.
  static_cast<void>(atomic(joinPath({jobDirectory, protocol::kStatusFile}), record));
}

Status writeMarker(const std::string& jobDirectory, std::string_view name,
                   const std::string& targetVersion) {
  return atomic(joinPath({jobDirectory, name}), targetVersion);
}

bool markerMatches(const std::string& jobDirectory, std::string_view name,
                   const std::string& targetVersion) {
  // A missing or unreadable file yields no value and so false, never an error.
  const auto content = limited(joinPath({jobDirectory, name}), protocol::kMarkerCap);
  // Compared byte for byte: a file holding "1.2.3\n" does not match the target "1.2.3".
  return content && *content == targetVersion;
}

bool cancelRequested(const std::string& jobDirectory) {
  return !absent(joinPath({jobDirectory, protocol::kCancelMarker}));
}

std::string failureRecordPath(const std::string& dataDirectory) {
  return joinPath({dataDirectory, protocol::kJobsFolder, protocol::kFailureRecord});
}

void writeStartupFailure(const std::string& dataDirectory, const std::string& targetVersion) {
  // Unlike the preparation record, this one carries no time stamp.
  const std::string record = writeJsonObject(
      {{std::string(protocol::kFailureReason), std::string(protocol::kStartupFailed)},
       {std::string(protocol::kFailureVersion), targetVersion}});
  static_cast<void>(atomic(failureRecordPath(dataDirectory), record));
}

void writePreparationFailure(const std::string& dataDirectory, const std::string& targetVersion) {
  const std::string record = writeJsonObject(
      {{std::string(protocol::kFailureAt), unixMillisNow()},
       {std::string(protocol::kFailureReason), std::string(protocol::kPreparationFailed)},
       {std::string(protocol::kFailureVersion), targetVersion}});
  static_cast<void>(atomic(failureRecordPath(dataDirectory), record));
}

std::int64_t unixMillisNow() {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  // Wall-clock time, not the steady clock used for waits, so the value means the same to other
  // processes reading the records.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace bootstrap
