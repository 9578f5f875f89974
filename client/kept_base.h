// The kept base: the verified image of the installed version, from which the next release
// is rebuilt by a patch. DATA/updates/base/VERSION.dmg with VERSION.record beside it (the
// image's version, size and SHA-256 from the verified manifest), one per version, kept only
// while VERSION is installed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "primitives/error.h"

namespace client {

inline constexpr std::string_view kBaseFolder = "updates/base";
// While this file exists no base is kept, and the clear removes every base there is.
inline constexpr std::string_view kBaseOffFile = "updates/no-kept-base";

// The facts a base is checked against before it is used.
struct baseRecord {
  std::string version;
  std::int64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
};

[[nodiscard]] std::string baseRecordText(const baseRecord& record);
[[nodiscard]] std::optional<baseRecord> parsedBaseRecord(std::string_view text);

// DATA/updates/base/VERSION.dmg and its record; empty when VERSION is no plain version
// name (digits and dots).
[[nodiscard]] std::string baseImagePath(const std::string& dataDirectory,
                                        const std::string& version);
[[nodiscard]] std::string baseRecordPath(const std::string& dataDirectory,
                                         const std::string& version);

// True when the application turned base keeping off (kBaseOffFile exists).
[[nodiscard]] bool baseKeepingOff(const std::string& dataDirectory);

// Keeps the image `name` in the open directory `fromFd` (a verified download) as the base
// of `record.version`: a hard link where the file system allows it, else a copy, made
// under a fresh temporary name and renamed; then the record, written through `atomic`.
// The folder is made private to the user (0700); no link on the way is followed.
[[nodiscard]] bootstrap::Status baseKept(const std::string& dataDirectory, int fromFd,
                                         const std::string& name, const std::string& fromPath,
                                         const baseRecord& record);

// Removes the base image and record of `version`.
[[nodiscard]] bootstrap::Status baseRemoved(const std::string& dataDirectory,
                                            const std::string& version);

struct clearedBases {
  int removed = 0;
  std::optional<bootstrap::Error> failure;
};

// Removes every file in DATA/updates/base but the bases (and records) of `installedVersion`
// and of the versions that jobs at work install, listed after the folder was (so that a base
// kept for a job made meanwhile, which is kept only once its job exists, is seen with it);
// with base keeping off every one. Nothing while the versions at work cannot be told, or
// `installedVersion` is empty and keeping is on.
[[nodiscard]] clearedBases clearOtherBases(const std::string& dataDirectory,
                                           const std::string& installedVersion);

}  // namespace client
