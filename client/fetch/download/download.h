// A release's download: the manifest first, then the image into a partial file that a
// later call resumes, hashed as it arrives, renamed to its final name only when whole and
// equal to the signed digest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delta/delta_offer.h"
#include "download/download_manifest.h"
#include "download/download_store.h"
#include "download/file_fetch.h"
#include "primitives/error.h"
#include "transport/http_exchange.h"
#include "transport/retry_policy.h"

namespace client {

struct downloadRequest {
  std::string dataDirectory;
  offeredRelease offer;
  std::vector<downloadSource> sources;  // mirrors, in the order they are tried
  httpOptions http;
  retryPolicy retry;
  std::function<void(std::int64_t bytes, std::int64_t total)> progress;  // may be empty
  std::string keyPem;               // the key that signs manifests
  std::optional<deltaOffer> delta;  // a patch from the installed version, when the feed has one
  // Why there is no patch when `delta` is empty.
  std::string noDelta = "the request names no delta";
};

struct downloadReport {
  std::string directory;
  std::int64_t resumedFrom = 0;  // bytes of an earlier try kept and continued
  std::int64_t received = 0;     // image bytes received in this call
  int attempts = 0;              // image requests made in this call
  bool canceled = false;
  bool refused = false;    // the request, or the signed manifest against it, allows no download
  bool busy = false;       // another download of this release holds its directory
  bool deltaUsed = false;  // the image was rebuilt from a patch
  std::int64_t deltaBytes = 0;     // the patch's size, when it was used
  std::int64_t deltaReceived = 0;  // patch bytes received in this call
  std::string deltaReason;         // why no patch was used, "" when one was
};

// A file in the download directory whose bytes are the signed image's (its digest proved
// them), open as `fd`: flushed, checked to be still only that (its size, linked once),
// renamed to the final image and recorded complete. Removed when any of that fails.
[[nodiscard]] bootstrap::Status recordedComplete(const downloadPlace& place,
                                                 bootstrap::scopedFd& fd, std::string_view name,
                                                 const offeredRelease& offer);

// Downloads the release into DATA/updates/downloads/VERSION-SHA256, holding that
// directory's lock throughout. Returns at once when that directory already holds the
// complete download. `report` is filled as far as the download got, also on failure.
[[nodiscard]] bootstrap::Status downloadUpdate(const downloadRequest& request,
                                               downloadReport& report);

}  // namespace client
