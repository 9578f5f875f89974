#include "primitives/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace bootstrap {

Result<scopedFd> lockFolder(const std::string& directory) {
  scopedFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(systemError("open", directory, errno));
  auto taken = lockedExclusive(folder.fd, directory, false);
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
