#include "primitives/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace bootstrap {
namespace {

// How often lockFolder tries again while clean-ups hold the folder.
constexpr std::chrono::milliseconds kCleanUpPoll{20};

Result<scopedFd> openFolder(const std::string& directory) {
  scopedFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(systemError("open", directory, errno));
  return folder;
}

// A shared, non-blocking flock on `fd`: true once taken, false while an exclusive holder has it.
Result<bool> lockedShared(int fd, const std::string& path) {
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(systemError("flock", path, errno));
  }
  return true;
}

// True when the folder open as `folderFd` is held by shared holders only: a shared lock
// through a description of its own is granted, and given back at once.
Result<bool> heldSharedOnly(int folderFd, const std::string& directory) {
  scopedFd probe(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!probe.valid()) return std::unexpected(systemError("open", directory, errno));
  return lockedShared(probe.fd, directory);
}

}  // namespace

Result<scopedFd> lockFolder(const std::string& directory) {
  auto folder = openFolder(directory);
  if (!folder) return folder;
  const auto giveUp = std::chrono::steady_clock::now() + kCleanUpWait;
  for (;;) {
    auto taken = lockedExclusive(folder->fd, directory, false);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return folder;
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
  auto taken = lockedShared(folder->fd, directory);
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
