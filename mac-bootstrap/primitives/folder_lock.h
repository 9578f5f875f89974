// Advisory locks: the update lock that allows one update run at a time per application
// folder, and the locks of directories (a download's) that one process works in.
#pragma once

#include <chrono>
#include <string>

#include "primitives/error.h"
#include "primitives/scoped_fd.h"

namespace bootstrap {

// Message of a lock that another process holds.
inline constexpr const char* folderLockHeld = "another update of this application is in progress";

// The longest lockFolder and lockApplicationFolder wait while only shared holders hold the
// lock: a probe holds it for an instant.
inline constexpr std::chrono::seconds kCleanUpWait{10};

// Takes an exclusive, non-blocking flock on the directory, held until the returned
// descriptor is closed or the process ends. It writes no file. The descriptor is
// close-on-exec, so no launched child inherits the lock. While only shared holders
// (lockFolderShared) have the directory it waits for them, up to kCleanUpWait. Fails with
// folderLockHeld when another open description holds the lock exclusively, or still holds
// it after that wait, or with the failing call's system error.
[[nodiscard]] Result<scopedFd> lockFolder(const std::string& directory);

// Takes a shared, non-blocking flock on the directory: beside other shared holders, never
// beside an exclusive one. Fails with folderLockHeld while an exclusive holder has it, or
// with the failing call's system error.
[[nodiscard]] Result<scopedFd> lockFolderShared(const std::string& directory);

// The update lock of the application folder `folder` (FOLDER/.PRODUCT-update.lock, made
// 0600 when missing), taken exclusively by an update run and held until the returned
// descriptor is closed or the process ends; close-on-exec. Only the account that made the
// file can open it: another account that can read the folder, but not write it, cannot
// hold it. A shared holder is only ever an instant's probe (applicationFolderBusy), so the
// run waits for shared holders up to kCleanUpWait. Fails with folderLockHeld while another
// run holds it, "update lock PATH is open to other accounts" for a file of another account
// that others may open, or the failing call's system error.
[[nodiscard]] Result<scopedFd> lockApplicationFolder(const std::string& folder);

// Whether an update run holds the update lock of the application folder `folder` at this
// instant: a shared lock taken and given back at once, so that it holds up no run that
// starts. A missing lock file is no run; a lock file this account cannot open is the open
// error.
[[nodiscard]] Result<bool> applicationFolderBusy(const std::string& folder);

// Takes an exclusive flock on the open file or directory `fd`, retrying after EINTR:
// true once taken; false, without `wait`, while another open description holds it; the
// failing call's system error ("flock PATH: REASON") otherwise.
[[nodiscard]] Result<bool> lockedExclusive(int fd, const std::string& path, bool wait);

}  // namespace bootstrap
