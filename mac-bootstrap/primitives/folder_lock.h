// The advisory lock that allows one update run at a time per application folder.
#pragma once

#include <chrono>
#include <string>

#include "primitives/error.h"
#include "primitives/scoped_fd.h"

namespace bootstrap {

// Message of a lock that another process holds.
inline constexpr const char* folderLockHeld = "another update of this application is in progress";

// The longest lockFolder waits while only clean-ups hold the folder: a clean-up is short.
inline constexpr std::chrono::seconds kCleanUpWait{10};

// Takes an exclusive, non-blocking flock on the directory, held until the returned
// descriptor is closed or the process ends. It writes no file. The descriptor is
// close-on-exec, so no launched child inherits the lock. While only shared holders
// (lockFolderShared: clean-ups) have the folder it waits for them, up to kCleanUpWait.
// Fails with folderLockHeld when another open description holds the lock exclusively (an
// update runs), or still holds it after that wait, or with the failing call's system error.
[[nodiscard]] Result<scopedFd> lockFolder(const std::string& directory);

// Takes a shared, non-blocking flock on the directory: beside other shared holders, never
// beside an exclusive one. A holder knows that no update runs in the folder, and none can
// start while it holds the lock. Fails with folderLockHeld while an update holds the folder,
// or with the failing call's system error.
[[nodiscard]] Result<scopedFd> lockFolderShared(const std::string& directory);

// Takes an exclusive flock on the open file or directory `fd`, retrying after EINTR:
// true once taken; false, without `wait`, while another open description holds it; the
// failing call's system error ("flock PATH: REASON") otherwise.
[[nodiscard]] Result<bool> lockedExclusive(int fd, const std::string& path, bool wait);

}  // namespace bootstrap
