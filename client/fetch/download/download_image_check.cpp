#include "download/download_image_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "primitives/scoped_fd.h"
#include "verify/image_digest.h"

namespace client {

bootstrap::Result<std::string> imageDigestIn(const downloadPlace& place, std::string_view name,
                                             std::int64_t size) {
  const std::string entry(name);
  const std::string path = place.directory + "/" + entry;
  bootstrap::scopedFd fd(
      ::openat(place.fd.fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ELOOP) return std::string();
    return std::unexpected(bootstrap::systemError("open", path, errno));
  }
  struct stat info;
  if (::fstat(fd.fd, &info) != 0)
    return std::unexpected(bootstrap::systemError("fstat", path, errno));
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_size != size) return std::string();
  auto digest = bootstrap::sha256Stream(fd.fd, size + 1, path);
  if (!digest) return std::unexpected(digest.error());
  if (digest->Bytes != size) return std::string();
  return bootstrap::hexDigest(digest->SHA);
}

}  // namespace client
