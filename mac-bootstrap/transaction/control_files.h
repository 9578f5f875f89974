// The control files of a job directory and the failure record beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "primitives/error.h"

namespace bootstrap {

// Writes the status record {"id":ID,"phase":PHASE,"sinceMs":NOW} to
// JOBDIR/status.json. Failures are dropped.
void progress(const std::string& jobDirectory, const std::string& id, std::string_view phase);

// Writes a marker file ("prepared", "accepted") holding exactly the target version.
[[nodiscard]] Status writeMarker(const std::string& jobDirectory, std::string_view name,
                                 const std::string& targetVersion);

// True when JOBDIR/NAME reads (cap 128) as exactly the target version; never an error.
[[nodiscard]] bool markerMatches(const std::string& jobDirectory, std::string_view name,
                                 const std::string& targetVersion);

// True unless JOBDIR/cancel is absent.
[[nodiscard]] bool cancelRequested(const std::string& jobDirectory);

// DATA/updates/mac/failure.json.
[[nodiscard]] std::string failureRecordPath(const std::string& dataDirectory);

// {"reason":"startup_failed","version":V}; failures are dropped.
void writeStartupFailure(const std::string& dataDirectory, const std::string& targetVersion);

// {"at":MS,"reason":"preparation_failed","version":V}; failures are dropped.
void writePreparationFailure(const std::string& dataDirectory, const std::string& targetVersion);

// Milliseconds since the Unix epoch, fraction dropped.
[[nodiscard]] std::int64_t unixMillisNow();

}  // namespace bootstrap
