#include "primitives/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "primitives/bounded_read.h"
#include "primitives/paths.h"
#include "primitives/platform.h"
#include "primitives/remove_tree.h"
#include "primitives/scoped_fd.h"

namespace bootstrap {
namespace {

[[nodiscard]] Status writeWhole(const std::string& path, std::string_view content) {
  // Never through a link planted at the temporary's name; never waiting on a FIFO there
  // (one without a reader fails at once with "no such device or address"). A hard link
  // to a file elsewhere, or a FIFO with a reader, is refused before anything is cut or
  // written: opening does not truncate.
  scopedFd file(::open(path.c_str(),
                       O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!file.valid()) return std::unexpected(systemError("open", path, errno));
  struct stat info;
  if (::fstat(file.fd, &info) != 0) return std::unexpected(systemError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return failWith("open " + path + ": " + notRegularFile);
  if (info.st_nlink != 1)
    return failWith("open " + path + ": a file with other links, not written through");
  if (::ftruncate(file.fd, 0) != 0) return std::unexpected(systemError("truncate", path, errno));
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

Status atomic(const std::string& path, std::string_view content) {
  const std::string temporary = path + ".next";
  RETURN_IF_ERROR(writeWhole(temporary, content));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return std::unexpected(renameError(temporary, path, renameErrno(errno)));
  }
  flushDirectoryOf(path);
  return {};
}

}  // namespace bootstrap
