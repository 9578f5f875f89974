#include "primitives/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "primitives/scoped_fd.h"

namespace bootstrap {
namespace {

// A FIFO, socket or device could make a read wait forever or mean something else than
// a file's content: only regular files (and directories, whose read fails) are read.
[[nodiscard]] Status readableKind(const scopedFd& file, const std::string& path) {
  struct stat info;
  if (::fstat(file.fd, &info) != 0) return std::unexpected(systemError("stat", path, errno));
  if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) return {};
  return failWith("open " + path + ": " + notRegularFile);
}

}  // namespace

Result<std::string> limited(const std::string& path, std::int64_t cap) {
  // Non-blocking, so that opening a FIFO without a writer returns at once; no controlling
  // terminal is acquired by opening a terminal device.
  scopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return std::unexpected(systemError("open", path, errno));
  RETURN_IF_ERROR(readableKind(file, path));

  return limitedFrom(file.fd, path, cap);
}

Result<std::optional<std::string>> limitedAt(int dirFd, const std::string& name,
                                             const std::string& path, std::int64_t cap) {
  scopedFd file(
      ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) return failWith("open " + path + ": " + notRegularFile);
    return std::unexpected(systemError("open", path, errno));
  }
  struct stat info;
  if (::fstat(file.fd, &info) != 0) return std::unexpected(systemError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return failWith("open " + path + ": " + notRegularFile);
  auto content = limitedFrom(file.fd, path, cap);
  if (!content) return std::unexpected(std::move(content.error()));
  return std::move(*content);
}

Result<std::string> limitedFrom(int fd, const std::string& path, std::int64_t cap) {
  // Reading one byte past the cap is what tells a file of exactly the cap from a larger
  // one; the recorded size is not trusted.
  const std::uint64_t want = cap < 0 ? 0 : static_cast<std::uint64_t>(cap) + 1;
  std::string content;
  while (content.size() < want) {
    const std::size_t have = content.size();
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(want - have, 64 * 1024));
    content.resize(have + chunk);
    const ssize_t n = ::read(fd, content.data() + have, chunk);
    if (n < 0) {
      content.resize(have);
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", path, errno));
    }
    content.resize(have + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  if (static_cast<std::int64_t>(content.size()) > cap) return failWith(fileTooLarge);
  return content;
}

}  // namespace bootstrap
