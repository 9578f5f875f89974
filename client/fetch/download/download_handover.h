// A complete, verified download turned into a job, and the download directories that are
// no longer needed removed.
#pragma once

#include <string>
#include <string_view>

#include "holvirac/update_client.h"
#include "primitives/error.h"

namespace client {

struct handOver {
  hvu_status status = HVU_OK;
  bootstrap::Error error;
  hvu_job job{};
};

// Refuses (HVU_REFUSED) a directory that is not DATA/updates/downloads/NAME, one that a
// download holds, one without the record of a complete download, and one whose manifest
// does not verify with `keyPem` or whose manifest or image differs from the record. Then
// hvu_create_job for `app` with its three files; after that the directory itself and every
// other one under DATA/updates/downloads that no download holds are removed.
[[nodiscard]] handOver handedOver(const std::string& dataDirectory, const std::string& app,
                                  const std::string& downloadDirectory, std::string_view keyPem);

}  // namespace client
