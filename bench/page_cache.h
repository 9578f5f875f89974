// Eviction of one file's pages from the page cache, for cold-cache measurements.
#pragma once

#include <string>

namespace bench {

// Drops the cached pages of the file at `path` (clean pages only, so the file must have
// been synced). Throws std::runtime_error where the system offers no such call.
void evictFromPageCache(const std::string& path);

}  // namespace bench
