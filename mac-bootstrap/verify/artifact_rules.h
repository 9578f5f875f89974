// What an artifact record must satisfy to be installed by this build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bootstrap {

// A manifest may list at most this many artifacts.
inline constexpr std::size_t kMostArtifacts = 10;
// Inclusive bounds of an image's size in bytes.
inline constexpr std::int64_t kSmallestImage = 1000000;
inline constexpr std::int64_t kLargestImage = 500000000;

// The published file name of the image of `version` for `arch`:
// "Holvirac-VERSION-macOS-ARCH-preview.dmg" or, not preview, "Holvirac-VERSION-macOS-ARCH.dmg".
[[nodiscard]] std::string artifactFileName(std::string_view version, std::string_view arch,
                                           bool preview);

}  // namespace bootstrap
