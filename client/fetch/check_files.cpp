/*
 * Finds the updates folder inside the data directory and reads small files there without following
 * links: checkDirectory makes the folder with mode 0700 when absent and requires a real directory
 * at that name, and readOwnFile reads one regular file whole under a byte cap, telling a missing
 * file apart from a failure.
 */
#include "check_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "primitives/paths.h"
#include "primitives/protocol.h"
#include "primitives/scoped_fd.h"

namespace client {

using bootstrap::failWith;
using bootstrap::systemError;

bootstrap::Result<std::string> checkDirectory(const std::string& dataDirectory) {
  if (!dataDirectory.starts_with('/')) return failWith("invalid data directory");
  const std::string directory =
      bootstrap::joinPath({dataDirectory, bootstrap::protocol::kUpdatesFolder});
  // An existing folder is fine; lstat, not stat, then makes a symbolic link at the name fail the
  // directory test.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(systemError("mkdir", directory, errno));
  struct stat info;
  if (::lstat(directory.c_str(), &info) != 0)
    return std::unexpected(systemError("lstat", directory, errno));
  if (!S_ISDIR(info.st_mode)) return failWith(directory + " is not a directory");
  return directory;
}

bootstrap::Result<std::optional<std::string>> readOwnFile(const std::string& path,
                                                          std::int64_t cap) {
  // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO from blocking the open before S_ISREG
  // rejects it.
  bootstrap::scopedFd file(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) {
    // A missing file is an empty optional, not an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(systemError("open", path, errno));
  }
  struct stat info;
  if (::fstat(file.fd, &info) != 0) return std::unexpected(systemError("fstat", path, errno));
  if (!S_ISREG(info.st_mode)) return failWith(path + ": not a regular file");
  std::string content;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", path, errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // Checked after each read: with cap 64, a 64-byte file passes and a 65-byte one fails.
    if (static_cast<std::int64_t>(content.size()) > cap) return failWith(path + ": file too large");
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace client
