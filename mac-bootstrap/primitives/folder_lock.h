// The advisory lock that allows one update run at a time per application folder.
#pragma once

#include <string>

#include "primitives/error.h"
#include "primitives/scoped_fd.h"

namespace bootstrap {

// Message of a lock that another process holds.
inline constexpr const char* folderLockHeld = "another update of this application is in progress";

// Takes an exclusive, non-blocking flock on the directory, held until the returned
// descriptor is closed or the process ends. It writes no file. The descriptor is
// close-on-exec, so no launched child inherits the lock. Fails with folderLockHeld when
// another open description holds the lock, or with the failing call's system error.
[[nodiscard]] Result<scopedFd> lockFolder(const std::string& directory);

// Takes an exclusive flock on the open file or directory `fd`, retrying after EINTR:
// true once taken; false, without `wait`, while another open description holds it; the
// failing call's system error ("flock PATH: REASON") otherwise.
[[nodiscard]] Result<bool> lockedExclusive(int fd, const std::string& path, bool wait);

}  // namespace bootstrap
