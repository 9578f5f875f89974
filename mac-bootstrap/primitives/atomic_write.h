// Replacing a file's content through a temporary beside it and a rename.
#pragma once

#include <string>
#include <string_view>

#include "primitives/error.h"

namespace bootstrap {

// Writes `content` to PATH.next (created 0600), flushes it to stable storage and renames
// it over `path`, then flushes the directory (best effort). Returns the first
// open/write/fsync/close error naming the temporary, or the rename error.
[[nodiscard]] Status atomic(const std::string& path, std::string_view content);

// Writes all of `content` to `fd`, over short writes and EINTR; `path` names the file in
// the error ("write PATH: REASON").
[[nodiscard]] Status writeAll(int fd, std::string_view content, const std::string& path);

}  // namespace bootstrap
