/*
 * Opens the file read-only and asks the kernel to drop its cached pages, throwing
 * std::runtime_error when the open or the advice fails, or when the advice is unavailable.
 */
#include "page_cache.h"

#include <fcntl.h>

#include <cstring>
#include <stdexcept>

#include "primitives/scoped_fd.h"

namespace bench {

void evictFromPageCache(const std::string& path) {
  bootstrap::scopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
#ifdef POSIX_FADV_DONTNEED
  // Offset 0 with length 0 covers the whole file; posix_fadvise returns its error number instead
  // of setting errno, so `err` is what goes to strerror.
  int err = ::posix_fadvise(fd.fd, 0, 0, POSIX_FADV_DONTNEED);
  if (err != 0) throw std::runtime_error("posix_fadvise " + path + ": " + std::strerror(err));
#else
  throw std::runtime_error("cold-cache runs need posix_fadvise, which this system lacks");
#endif
}

}  // namespace bench
