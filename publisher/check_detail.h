// What the publisher's check adds to the bootstrap's own refusal, so that a person sees
// which values it refers to.
#pragma once

#include <string>

#include "primitives/error.h"

namespace bootstrap {

// For "update version invalid": ": manifest version X is not newer than the installed Y",
// or which of the two is no version, or why the manifest does not decode. Empty for every
// other refusal, whose text says enough.
[[nodiscard]] std::string refusalDetail(const Error& refusal, const std::string& jobDirectory,
                                        const std::string& installed);

}  // namespace bootstrap
