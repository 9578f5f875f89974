#include "primitives/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace bootstrap {

Result<scopedFd> lockFolder(const std::string& directory) {
  scopedFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(systemError("open", directory, errno));
  while (::flock(folder.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return failWith(folderLockHeld);
    return std::unexpected(systemError("flock", directory, errno));
  }
  return folder;
}

}  // namespace bootstrap
