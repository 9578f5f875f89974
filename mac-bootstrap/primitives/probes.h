// Presence and liveness probes; they never fail.
#pragma once

#include <cstdint>
#include <string>

namespace bootstrap {

// True only when lstat of the path fails with ENOENT (the empty path included).
[[nodiscard]] bool absent(const std::string& path);

// True when signal 0 reaches the process or is refused with EPERM. Identifiers outside
// the platform's process-ID range are not alive.
[[nodiscard]] bool alive(std::int64_t pid);

}  // namespace bootstrap
