#include "primitives/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "primitives/platform.h"
#include "primitives/scoped_fd.h"

namespace bootstrap {
namespace {

[[nodiscard]] Status writeWhole(const std::string& path, std::string_view content) {
  // Never through a link planted at the temporary's name; never waiting on a FIFO there
  // (one without a reader fails at once with "no such device or address").
  scopedFd file(
      ::open(path.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!file.valid()) return std::unexpected(systemError("open", path, errno));
  RETURN_IF_ERROR(writeAll(file.fd, content, path));
  if (file.reset() != 0) return std::unexpected(systemError("close", path, errno));
  return {};
}

}  // namespace

Status writeAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("write", path, errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status atomic(const std::string& path, std::string_view content) {
  const std::string temporary = path + ".next";
  RETURN_IF_ERROR(writeWhole(temporary, content));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return std::unexpected(renameError(temporary, path, renameErrno(errno)));
  }
  return {};
}

}  // namespace bootstrap
