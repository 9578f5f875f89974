// Clearing what ended update runs left behind: job directories and sibling bundles.
#pragma once

#include <optional>
#include <string>

#include "primitives/error.h"

namespace client {

struct clearReport {
  int jobsRemoved = 0;
  int jobsKept = 0;
  int bundlesRemoved = 0;
  std::string note;                         // why sibling bundles were left in place
  std::optional<bootstrap::Error> failure;  // the first removal that failed
};

// Refuses a relative data directory and an application path that is relative or not
// named Holvirac.app. While `app` is a complete bundle of this application, removes the
// job directories of ended runs and, unless a run for it holds its folder's lock, its
// sibling bundles; otherwise removes nothing. See the public header for the whole contract.
[[nodiscard]] bootstrap::Result<clearReport> clearEndedJobs(const std::string& dataDirectory,
                                                            const std::string& app);

}  // namespace client
