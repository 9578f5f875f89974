// Reading one Info.plist property of an application bundle through plutil.
#pragma once

#include <optional>
#include <string>

#include "primitives/error.h"

namespace bootstrap {

// Runs "plutil -extract KEY raw -o - BUNDLE/Contents/Info.plist" (10 s, no marker) from
// the build's tool directory and returns its output with surrounding white space removed.
[[nodiscard]] Result<std::string> plist(const std::string& bundle, const std::string& key);

// plist, with plutil's answer told apart from a failure to get one: nothing when plutil ran
// and exited with a non-zero status (no Info.plist, no such key, no property list); the
// runner's error, unchanged, when plutil could not be run to an answer (toolAnswered).
[[nodiscard]] Result<std::optional<std::string>> plistAnswer(const std::string& bundle,
                                                             const std::string& key);

}  // namespace bootstrap
