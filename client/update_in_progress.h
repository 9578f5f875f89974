// Whether an update of one application is at work right now, by the locks and records
// that its bootstrap, its jobs and its downloads leave.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "primitives/error.h"

namespace client {

// The folder below the data directory where the network half keeps its downloads, one
// directory each, flock-ed by the download at work in it.
inline constexpr std::string_view kDownloadsFolderBelowData = "updates/downloads";

// What is at work for the application at `app` with the data directory `dataDirectory`,
// as a sentence, or nothing: a bootstrap holding the application folder's update lock; a
// job under DATA/updates/mac being made (for any application), or one of `app` whose run
// has not provably ended (no "error", no end record, its run log still locked, and a change
// within the last kQuietJobAge); a download directory under
// DATA/updates/downloads that its download holds locked. Each lock is taken for an instant
// and given back. "invalid data directory" / "invalid application path" for arguments
// hvu_create_job refuses; a failing system call otherwise.
[[nodiscard]] bootstrap::Result<std::optional<std::string>> updateAtWork(
    const std::string& dataDirectory, const std::string& app);

// The versions that jobs under DATA/updates/mac whose run has not provably ended are to
// install (the "version" of each job's manifest), whatever their application. A job at
// work whose manifest cannot be read yet (it is being made) gives nothing: "version of a
// job at work unknown: PATH", and the caller keeps what such a job might need.
[[nodiscard]] bootstrap::Result<std::set<std::string>> versionsAtWork(
    const std::string& dataDirectory);

}  // namespace client
