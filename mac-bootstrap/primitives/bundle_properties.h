// Reading one Info.plist property of an application bundle through plutil.
#pragma once

#include <string>

#include "primitives/error.h"

namespace bootstrap {

// Runs "plutil -extract KEY raw -o - BUNDLE/Contents/Info.plist" (10 s, no marker) from
// the build's tool directory and returns its output with surrounding white space removed.
[[nodiscard]] Result<std::string> plist(const std::string& bundle, const std::string& key);

}  // namespace bootstrap
