// Renaming that never replaces what lies at the destination.
#pragma once

#include <string>

#include "primitives/error.h"

namespace bootstrap {

// Moves `from` to `to` in one step, or fails and moves nothing when anything exists at
// `to` (an empty directory included: "file exists"). The error is
// "rename FROM TO: REASON".
[[nodiscard]] Status renameExclusive(const std::string& from, const std::string& to);

}  // namespace bootstrap
