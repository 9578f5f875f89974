#include "primitives/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "primitives/paths.h"
#include "primitives/protocol.h"

namespace bootstrap {
namespace {

// How often lockFolder and lockApplicationFolder try again while clean-ups hold the folder.
constexpr std::chrono::milliseconds kCleanUpPoll{20};

Result<scopedFd> openFolder(const std::string& directory) {
  scopedFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(systemError("open", directory, errno));
  return folder;
}

// A shared, non-blocking flock through `lock`: true once taken (given back as `lock` closes),
// false while an exclusive holder has it.
Result<bool> lockedShared(scopedFd& lock, const std::string& path) {
  while (::flock(lock.fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(systemError("flock", path, errno));
  }
  lock.locked = true;
  return true;
}

// True when the folder open as `folderFd` is held by shared holders only: a shared lock
// through a description of its own is granted, and given back at once.
Result<bool> heldSharedOnly(int folderFd, const std::string& directory) {
  scopedFd probe(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!probe.valid()) return std::unexpected(systemError("open", directory, errno));
  return lockedShared(probe, directory);
}

std::string updateLockPath(const std::string& folder) {
  return joinPath({folder, protocol::updateLockName()});
}

// The update lock file, opened for reading and writing: only its owner (or the
// administrator) can. With `create`, made 0600 when missing; a file others may open is made
// private when it is this account's, and refused otherwise. Without `create` a missing file
// gives an invalid descriptor.
Result<scopedFd> openUpdateLock(const std::string& folder, bool create) {
  const std::string path = updateLockPath(folder);
  const int flags =
      O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0);
  scopedFd lock(::open(path.c_str(), flags, 0600));
  if (!lock.valid() && !create && errno == ENOENT) return lock;
  if (!lock.valid()) return std::unexpected(systemError("open", path, errno));
  struct stat info;
  if (::fstat(lock.fd, &info) != 0) return std::unexpected(systemError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return failWith("update lock " + path + " is not a regular file");
  if ((info.st_mode & 077) != 0) {
    if (info.st_uid != ::geteuid() || ::fchmod(lock.fd, 0600) != 0)
      return failWith("update lock " + path + " is open to other accounts");
  }
  return lock;
}

}  // namespace

Result<scopedFd> lockApplicationFolder(const std::string& folder) {
  auto lock = openUpdateLock(folder, true);
  if (!lock) return lock;
  const std::string path = updateLockPath(folder);
  const auto giveUp = std::chrono::steady_clock::now() + kCleanUpWait;
  for (;;) {
    auto taken = lockedExclusive(lock->fd, path, false);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) {
      lock->locked = true;
      return lock;
    }
    // A run holds it, or a probe does for an instant: only a probe is waited for.
    scopedFd probe(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!probe.valid()) return std::unexpected(systemError("open", path, errno));
    auto sharedOnly = lockedShared(probe, path);
    if (!sharedOnly) return std::unexpected(std::move(sharedOnly.error()));
    if (!*sharedOnly || std::chrono::steady_clock::now() >= giveUp) return failWith(folderLockHeld);
    probe.reset();
    std::this_thread::sleep_for(kCleanUpPoll);
  }
}

Result<bool> applicationFolderBusy(const std::string& folder) {
  auto lock = openUpdateLock(folder, false);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!lock->valid()) return false;  // no run ever held it
  auto taken = lockedShared(*lock, updateLockPath(folder));
  if (!taken) return std::unexpected(std::move(taken.error()));
  return !*taken;
}

Result<scopedFd> lockFolder(const std::string& directory) {
  auto folder = openFolder(directory);
  if (!folder) return folder;
  const auto giveUp = std::chrono::steady_clock::now() + kCleanUpWait;
  for (;;) {
    auto taken = lockedExclusive(folder->fd, directory, false);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) {
      folder->locked = true;
      return folder;
    }
    // An update holds the folder, or clean-ups do for a moment: only they are waited for.
    auto sharedOnly = heldSharedOnly(folder->fd, directory);
    if (!sharedOnly) return std::unexpected(std::move(sharedOnly.error()));
    if (!*sharedOnly || std::chrono::steady_clock::now() >= giveUp) return failWith(folderLockHeld);
    std::this_thread::sleep_for(kCleanUpPoll);
  }
}

Result<scopedFd> lockFolderShared(const std::string& directory) {
  auto folder = openFolder(directory);
  if (!folder) return folder;
  auto taken = lockedShared(*folder, directory);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!*taken) return failWith(folderLockHeld);
  return folder;
}

Result<bool> lockedExclusive(int fd, const std::string& path, bool wait) {
  while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (!wait && errno == EWOULDBLOCK) return false;
    return std::unexpected(systemError("flock", path, errno));
  }
  return true;
}

}  // namespace bootstrap
