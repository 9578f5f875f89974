// The version pattern and the version rule.
#pragma once

#include <string>

namespace bootstrap {

// True when `version` is three dot-separated components, each "0" or 1-6 digits without
// a leading zero.
[[nodiscard]] bool validVersion(const std::string& version);

// True iff both versions are valid and `candidate` is numerically greater.
[[nodiscard]] bool newer(const std::string& candidate, const std::string& installed);

}  // namespace bootstrap
