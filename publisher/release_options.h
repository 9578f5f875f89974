// The command line of `update-publisher release`.
#pragma once

#include "tool_options.h"

namespace bootstrap {

// The release command's name, usage and options.
[[nodiscard]] toolCommand releaseCommand();

// Runs it: 0 when the site checks out, 1 when anything failed (the site's table, or the
// reason, on standard error), 2 on a usage error.
[[nodiscard]] int runRelease(const toolCommand& which, toolOptions& options);

}  // namespace bootstrap
