/*
 * Makes a patch by mapping the previous and new images read-only and setting up one zstd context
 * with the previous image as its reference prefix. It then streams the new image through that
 * context into OUT.next, hashing each compressed chunk as it is written, and renames OUT.next over
 * OUT. The context refers to FROM's mapped bytes, so both mappings must stay alive until the loop
 * in writeDelta ends, which they do as its locals.
 */
#include "delta_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "primitives/atomic_write.h"
#include "primitives/platform.h"
#include "primitives/scoped_fd.h"
#include "verify/artifact_rules.h"
#include "verify/image_digest.h"

namespace bootstrap {
namespace {

// The deleter frees the context on every early return of encoderFor and writeDelta.
struct cctxFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
using cctxPtr = std::unique_ptr<ZSTD_CCtx, cctxFree>;

// Each compression step produces at most 1 MiB, which is written and hashed before the next step.
constexpr std::size_t kWriteBytes = std::size_t{1} << 20;

struct openedImage {
  scopedFd fd;
  mappedFile map;
};

Result<openedImage> mappedImage(const std::string& path) {
  openedImage image;
  image.fd = scopedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!image.fd.valid()) return std::unexpected(systemError("open", path, errno));
  struct stat info;
  if (::fstat(image.fd.fd, &info) != 0) return std::unexpected(systemError("fstat", path, errno));
  // Only regular files whose size is within the image bounds are mapped; anything else is refused
  // first.
  if (!S_ISREG(info.st_mode)) return failWith(path + ": not a regular file");
  if (info.st_size < kSmallestImage || info.st_size > kLargestImage)
    return failWith(path + ": " + std::to_string(info.st_size) + " bytes, outside " +
                    std::to_string(kSmallestImage) + " to " + std::to_string(kLargestImage));
  auto map = mappedReadOnly(image.fd.fd, info.st_size, path);
  if (!map) return std::unexpected(map.error());
  image.map = std::move(*map);
  return image;
}

// The window reaches back over the whole reference from the end of the new image: the
// smallest power of two at least as large as both together, as the decoder's cap allows.
int windowLogFor(std::size_t from, std::size_t to) {
  // Example: FROM of 3 MiB and TO of 5 MiB sum to 8388608 bytes; bit_width(8388607) is 23, and
  // 2^23 covers both exactly. The result is clamped to 10 through 31.
  const int log = std::bit_width(from + to - 1);
  return std::max(10, std::min(log, 31));  // 10: zstd's smallest window
}

Status zstdChecked(std::size_t code) {
  if (ZSTD_isError(code)) return failWith(std::string("zstd: ") + ZSTD_getErrorName(code));
  return {};
}

Result<cctxPtr> encoderFor(const openedImage& from, const openedImage& to, int level,
                           int windowLog) {
  cctxPtr context(ZSTD_createCCtx());
  if (!context) return failWith("zstd: out of memory");
  ZSTD_CCtx* c = context.get();
  RETURN_IF_ERROR(zstdChecked(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level)));
  RETURN_IF_ERROR(zstdChecked(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1)));
  RETURN_IF_ERROR(zstdChecked(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog)));
  RETURN_IF_ERROR(zstdChecked(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0)));
  // With the pledged size below, the frame header records TO's size. zstd fails the frame if the
  // bytes fed differ from the pledged size.
  RETURN_IF_ERROR(zstdChecked(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1)));
  RETURN_IF_ERROR(zstdChecked(ZSTD_CCtx_setPledgedSrcSize(c, to.map.size)));
  // A prefix is referenced, not copied, and applies to the next frame only, so FROM's mapping must
  // outlive the compression loop.
  RETURN_IF_ERROR(zstdChecked(ZSTD_CCtx_refPrefix(c, from.map.address, from.map.size)));
  return context;
}

}  // namespace

Result<deltaMade> writeDelta(const deltaRequest& request) {
  // Levels outside 1 to zstd's maximum are refused before any file is opened.
  if (request.Level < 1 || request.Level > ZSTD_maxCLevel())
    return failWith("--level needs 1 to " + std::to_string(ZSTD_maxCLevel()));
  auto from = mappedImage(request.FromPath);
  if (!from) return std::unexpected(from.error());
  auto to = mappedImage(request.ToPath);
  if (!to) return std::unexpected(to.error());
  deltaMade made;
  made.ImageBytes = static_cast<std::int64_t>(to->map.size);
  made.WindowLog = windowLogFor(from->map.size, to->map.size);
  auto context = encoderFor(*from, *to, request.Level, made.WindowLog);
  if (!context) return std::unexpected(context.error());

  const std::string next = request.OutPath + ".next";
  // A leftover OUT.next is removed first so that the exclusive create below succeeds. O_NOFOLLOW
  // refuses a symlink at that name.
  if (::unlink(next.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(systemError("unlink", next, errno));
  scopedFd out(::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return std::unexpected(systemError("open", next, errno));
  auto digest = digestStarted();
  if (!digest) return std::unexpected(digest.error());
  std::vector<char> buffer(kWriteBytes);
  ZSTD_inBuffer input{to->map.address, to->map.size, 0};
  // Starting at 1 makes the loop run at least once. With ZSTD_e_end, 0 means the whole frame has
  // been flushed.
  std::size_t left = 1;
  while (left != 0) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    left = ZSTD_compressStream2(context->get(), &output, &input, ZSTD_e_end);
    RETURN_IF_ERROR(zstdChecked(left));
    RETURN_IF_ERROR(writeAll(out.fd, std::string_view(buffer.data(), output.pos), next));
    // The digest covers exactly the bytes written, so Sha256 is the hash of the file as written.
    RETURN_IF_ERROR(digestAdded(*digest, buffer.data(), output.pos));
    made.PatchBytes += static_cast<std::int64_t>(output.pos);
  }
  auto finished = digestFinished(*digest);
  if (!finished) return std::unexpected(finished.error());
  made.Sha256 = hexDigest(finished->SHA);
  // Flushing before close and rename ensures that OUT, once renamed, names fully stored bytes.
  if (const int err = flushToStorage(out.fd); err != 0)
    return std::unexpected(systemError("fsync", next, err));
  if (out.reset() != 0) return std::unexpected(systemError("close", next, errno));
  // If the rename fails, OUT is left as it was and OUT.next remains.
  if (::rename(next.c_str(), request.OutPath.c_str()) != 0)
    return std::unexpected(renameError(next, request.OutPath, errno));
  return made;
}

}  // namespace bootstrap
