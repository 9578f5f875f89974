#include "primitives/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "primitives/paths.h"
#include "primitives/platform.h"
#include "primitives/remove_tree.h"
#include "primitives/scoped_fd.h"

namespace bootstrap {
namespace {

[[nodiscard]] Status writeWhole(const std::string& path, std::string_view content, mode_t mode) {
  // Created afresh: an existing name may be a hard link into someone else's file, a
  // symbolic link or a FIFO, and a reused file keeps its old mode. What cannot be removed
  // (a directory) makes the exclusive create fail.
  static_cast<void>(::unlink(path.c_str()));
  scopedFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode));
  if (!file.valid()) return std::unexpected(systemError("open", path, errno));
  // The mode asked for, exactly: the same file gets the same mode whatever the umask or a
  // temporary left behind.
  if (::fchmod(file.fd, mode) != 0) return std::unexpected(systemError("chmod", path, errno));
  RETURN_IF_ERROR(writeAll(file.fd, content, path));
  // The data reaches the disk before the rename can: after a power cut the path holds the
  // old content or the new one, never an empty or partial file.
  if (const int err = flushToStorage(file.fd); err != 0)
    return std::unexpected(systemError("fsync", path, err));
  if (file.reset() != 0) return std::unexpected(systemError("close", path, errno));
  return {};
}

// Makes the rename itself durable. Best effort: the new content is in place and whole
// either way, and some file systems cannot flush a directory.
void flushDirectoryOf(const std::string& path) {
  scopedFd folder(openDirectory(dirPart(path)));
  if (folder.valid()) static_cast<void>(flushToStorage(folder.fd));
}

}  // namespace

Status writeAll(int fd, std::string_view content, const std::string& path) {
  if (!writeAllBytes(fd, content.data(), content.size()))
    return std::unexpected(systemError("write", path, errno));
  return {};
}

Status atomic(const std::string& path, std::string_view content, mode_t mode) {
  const std::string temporary = path + ".next";
  RETURN_IF_ERROR(writeWhole(temporary, content, mode));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return std::unexpected(renameError(temporary, path, renameErrno(errno)));
  }
  flushDirectoryOf(path);
  return {};
}

}  // namespace bootstrap
