// Where the check keeps its two files: DATA/updates/install-id and DATA/updates/feed-state.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "primitives/error.h"

namespace client {

inline constexpr const char* kInstallIdName = "install-id";
inline constexpr const char* kFeedStateName = "feed-state.json";

// DATA/updates, made (mode 0700) when missing. Refuses a relative data directory or one with
// a symbolic link on its path ("invalid data directory"), and an "updates" that is not a
// directory or is a symbolic link.
[[nodiscard]] bootstrap::Result<std::string> checkDirectory(const std::string& dataDirectory);

// The whole content of a regular file, not following a final symbolic link; nothing when
// the file does not exist. More than `cap` bytes: "PATH: file too large".
[[nodiscard]] bootstrap::Result<std::optional<std::string>> readOwnFile(const std::string& path,
                                                                        std::int64_t cap);

}  // namespace client
