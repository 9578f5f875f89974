/*
 * Hashes a download directory's image so that its digest can be set against the signed one. The
 * file is opened inside the locked directory without following a link and must be a lone regular
 * file of the expected size. It is then hashed in slices, with a look at the cancel flag before
 * each one.
 */
#include "download/download_image_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "primitives/scoped_fd.h"
#include "transport/retry_policy.h"
#include "verify/image_digest.h"

namespace client {

namespace {

// The bytes hashed between two looks at the cancel flag.
constexpr std::int64_t kSliceBytes = std::int64_t{16} << 20;

}  // namespace

bootstrap::Result<bootstrap::streamDigest> cancelableDigest(int fd, std::int64_t limit,
                                                            const std::string& path,
                                                            const volatile int* cancel) {
  // In slices, so that a cancel is seen within one slice's time however large the file.
  auto running = bootstrap::digestStarted();
  if (!running) return std::unexpected(running.error());
  bootstrap::alignedBuffer buffer = bootstrap::digestBuffer();
  // The loop ends when a slice adds no bytes (end of file) or the limit is reached, so a file
  // shorter than the limit ends the loop instead of spinning.
  for (std::int64_t before = -1; running->Bytes != before && running->Bytes < limit;) {
    if (cancelRequested(cancel)) return bootstrap::failWith(downloadCanceled);
    before = running->Bytes;
    RETURN_IF_ERROR(bootstrap::digestAddedFromFile(
        *running, fd, std::min(kSliceBytes, limit - running->Bytes), path, buffer.get()));
  }
  return bootstrap::digestFinished(*running);
}

bootstrap::Result<std::string> imageDigestIn(const downloadPlace& place, std::string_view name,
                                             std::int64_t size, const volatile int* cancel) {
  const std::string entry(name);
  const std::string path = place.directory + "/" + entry;
  bootstrap::scopedFd fd(
      ::openat(place.fd.fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing entry, or a link refused by O_NOFOLLOW (ELOOP), is no image rather than an error.
    if (errno == ENOENT || errno == ELOOP) return std::string();
    return std::unexpected(bootstrap::systemError("open", path, errno));
  }
  struct stat info;
  if (::fstat(fd.fd, &info) != 0)
    return std::unexpected(bootstrap::systemError("fstat", path, errno));
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_size != size) return std::string();
  // The limit is one past the size so that a file grown since fstat is seen. For size 100 and a
  // file now 150 bytes long, 101 bytes are hashed and the check below gives "".
  auto digest = cancelableDigest(fd.fd, size + 1, path, cancel);
  if (!digest) return std::unexpected(digest.error());
  if (digest->Bytes != size) return std::string();
  return bootstrap::hexDigest(digest->SHA);
}

}  // namespace client
