// Clearing what ended update runs left behind: job directories and sibling bundles.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "primitives/error.h"

namespace client {

// A job directory with no other evidence counts as ended only once nothing in it has
// changed for this long and no bootstrap holds its application's folder. The bootstrap's
// time limits (its tools', the hand-off's and readiness windows, the stops) add up to
// under ten minutes; the hour covers the untimed steps (the image's digest, the removals)
// many times over.
inline constexpr std::chrono::seconds kQuietJobAge = std::chrono::hours(1);

// The entries of the directory open as `directoryFd`, "." and ".." aside; `path` names it
// in a failure.
[[nodiscard]] bootstrap::Result<std::vector<std::string>> namesIn(int directoryFd,
                                                                  const std::string& path);

// Whether the newest modification in the job directory open as `jobFd` is older than
// kQuietJobAge. Every write of either side adds, renames or changes an entry, which dates
// the directory or the entry; a time in the future, or an entry that vanishes while it is
// read, counts as recent.
[[nodiscard]] bootstrap::Result<bool> quietLongEnough(int jobFd, const std::string& path);

struct clearReport {
  int jobsRemoved = 0;
  int jobsKept = 0;
  int bundlesRemoved = 0;
  std::string note;  // why nothing, or no sibling bundle, was removed
  int bundlesKept = 0;
  std::string keptNote;                     // which previous bundles were kept, and why
  std::optional<bootstrap::Error> failure;  // the first system call or removal that failed
};

// Refuses a relative data directory, one reached through a link ("invalid data
// directory"), a link on the way to the jobs folder ("invalid job directory"), and an
// application path that is relative or not named Holvirac.app. While `app` is a complete
// bundle of this application, removes the job directories whose run has provably ended
// and, unless a run holds the application's folder, its staging and failed siblings and
// every previous sibling whose run reached "ready"; otherwise removes nothing. Anything
// that cannot be read is kept and its failure reported. See the public header.
[[nodiscard]] bootstrap::Result<clearReport> clearEndedJobs(const std::string& dataDirectory,
                                                            const std::string& app);

}  // namespace client
