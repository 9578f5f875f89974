// Whole reads of small files under a size cap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "primitives/error.h"

namespace bootstrap {

// Reason given for a path that names neither a regular file nor a directory.
inline constexpr const char* notRegularFile = "not a regular file";

// The error of a read that found more than its cap.
inline constexpr const char* fileTooLarge = "file too large";

// Reads the whole file at `path`, following a final symbolic link. More than `cap`
// bytes give "file too large"; otherwise the open or read error ("open PATH: REASON").
// A FIFO, socket or device is refused at once, without waiting, as "open PATH: not a
// regular file". Never holds more than cap + 1 bytes.
[[nodiscard]] Result<std::string> limited(const std::string& path, std::int64_t cap);

// The rest of the file open as `fd`, read as `limited` reads it: more than `cap` bytes give
// fileTooLarge, a failing read "read PATH: REASON". For callers that open the file their
// own way (below a directory descriptor, without following links).
[[nodiscard]] Result<std::string> limitedFrom(int fd, const std::string& path, std::int64_t cap);

// The file `name` in the open directory `dirFd` (or, with AT_FDCWD, at the path `name`),
// opened without following a final symbolic link and without waiting, read as `limited`
// reads: nothing when there is no such file; "open PATH: not a regular file" for anything
// but a regular file, a link included; `path` names it in messages.
[[nodiscard]] Result<std::optional<std::string>> limitedAt(int dirFd, const std::string& name,
                                                           const std::string& path,
                                                           std::int64_t cap);

}  // namespace bootstrap
