// Running an external tool under a time limit and an optional cancel marker.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "primitives/error.h"

namespace bootstrap {

// Runs `program` (absolute path) with `arguments` and returns everything it wrote on
// standard output and standard error, interleaved and untrimmed. The tool is killed
// (SIGKILL, itself only) when `limit` passes or, with a non-empty `cancelMarker`, when
// the marker is found present at a 250 ms tick. Failure texts name the tool by the last
// element of `program`:
//   "T timed out: context deadline exceeded" / "T timed out: context canceled"
//   "T: exit status N: OUTPUT"   "T: signal: killed: OUTPUT"
//   "T: fork/exec PROGRAM: REASON: "
[[nodiscard]] Result<std::string> commandCancelable(const std::string& cancelMarker,
                                                    std::chrono::milliseconds limit,
                                                    const std::string& program,
                                                    const std::vector<std::string>& arguments);

}  // namespace bootstrap
