// Replacing a file's content through a temporary beside it and a rename.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "primitives/error.h"

namespace bootstrap {

// Writes `content` to PATH.next, flushes it to stable storage and renames it over `path`,
// then flushes the directory (best effort). The temporary is made afresh and given exactly
// `mode` (the umask does not apply): whatever lies at its name first (a stale temporary, a
// link, a FIFO) is removed, never written through nor waited on. Returns the first
// open/write/fsync/close error naming the temporary, or the rename error.
[[nodiscard]] Status atomic(const std::string& path, std::string_view content, mode_t mode = 0600);

// Writes all of `content` to `fd`, over short writes and EINTR; `path` names the file in
// the error ("write PATH: REASON").
[[nodiscard]] Status writeAll(int fd, std::string_view content, const std::string& path);

}  // namespace bootstrap
