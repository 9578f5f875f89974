// Presence and liveness probes; they never fail.
#pragma once

#include <cstdint>
#include <string>

#include "primitives/platform.h"

namespace bootstrap {

// True only when lstat of the path fails with ENOENT (the empty path included).
[[nodiscard]] bool absent(const std::string& path);

// A liveness probe of one process that can be looked at again and again: made once, it keeps
// following the process it was made for. Identifiers outside the platform's process-ID range
// name no process and are gone from the start.
[[nodiscard]] processEndWatch watchedProcess(std::int64_t pid);

// True while the watched process runs. A process that has exited is not alive, whether or
// not its own parent has reaped it yet; another user's process that runs is alive.
[[nodiscard]] bool alive(processEndWatch& watch);

// One look: alive(watchedProcess(pid)).
[[nodiscard]] bool alive(std::int64_t pid);

}  // namespace bootstrap
