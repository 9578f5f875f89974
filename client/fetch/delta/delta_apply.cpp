#include "delta/delta_apply.h"

#include <sys/stat.h>
#include <unistd.h>
// The stable output buffer is among zstd's advanced parameters; it is an enum value passed
// through the stable setParameter call, so the shared library serves it as well.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "primitives/platform.h"

namespace client {
namespace {

using bootstrap::failWith;
using bootstrap::Result;
using bootstrap::streamDigest;
using bootstrap::systemError;

// What is read of the patch at a time: one zstd block and its header fit.
constexpr std::size_t kPatchReadBytes = std::size_t{128} << 10;

struct dctxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using dctxPtr = std::unique_ptr<ZSTD_DCtx, dctxFree>;

bootstrap::Error zstdError(std::size_t code) {
  return bootstrap::makeError(std::string("delta: patch refused: ") + ZSTD_getErrorName(code));
}

// A decoder that writes only into the caller's buffer and reads the base in place.
Result<dctxPtr> decoderFor(const unsigned char* base, std::size_t baseSize) {
  dctxPtr context(ZSTD_createDCtx());
  if (!context) return failWith("delta: out of memory");
  const std::pair<ZSTD_dParameter, int> parameters[] = {{ZSTD_d_windowLogMax, kDeltaWindowLogMax},
                                                        {ZSTD_d_stableOutBuffer, 1}};
  for (auto [parameter, value] : parameters) {
    if (const std::size_t r = ZSTD_DCtx_setParameter(context.get(), parameter, value);
        ZSTD_isError(r))
      return std::unexpected(zstdError(r));
  }
  if (const std::size_t r = ZSTD_DCtx_refPrefix(context.get(), base, baseSize); ZSTD_isError(r))
    return std::unexpected(zstdError(r));
  return context;
}

// The frame's header must state exactly the signed size before any byte is decoded.
bootstrap::Status statedSize(const unsigned char* bytes, std::size_t count, std::size_t size) {
  const unsigned long long stated = ZSTD_getFrameContentSize(bytes, count);
  if (stated == ZSTD_CONTENTSIZE_ERROR) return failWith("delta: not a patch");
  if (stated == ZSTD_CONTENTSIZE_UNKNOWN) return failWith("delta: patch states no size");
  if (stated != size)
    return failWith("delta: patch makes " + std::to_string(stated) +
                    " bytes where the signed size is " + std::to_string(size));
  return {};
}

}  // namespace

Result<streamDigest> patchDecoded(const unsigned char* base, std::size_t baseSize,
                                  const patchReader& patch, unsigned char* out, std::size_t size) {
  auto context = decoderFor(base, baseSize);
  if (!context) return std::unexpected(context.error());
  auto digest = bootstrap::digestStarted();
  if (!digest) return std::unexpected(digest.error());
  std::vector<unsigned char> chunk(kPatchReadBytes);
  ZSTD_outBuffer output{out, size, 0};
  bool first = true, frameEnded = false;
  while (true) {
    auto got = patch(chunk.data(), chunk.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (frameEnded) return failWith("delta: bytes after the patch's end");
    if (first) RETURN_IF_ERROR(statedSize(chunk.data(), *got, size));
    first = false;
    ZSTD_inBuffer input{chunk.data(), *got, 0};
    while (input.pos < input.size) {
      const std::size_t before = output.pos, consumed = input.pos;
      const std::size_t r = ZSTD_decompressStream(context->get(), &output, &input);
      if (ZSTD_isError(r)) return std::unexpected(zstdError(r));
      // Bytes before output.pos are final: the decoder never goes back over them.
      RETURN_IF_ERROR(bootstrap::digestAdded(*digest, out + before, output.pos - before));
      if (r == 0) {
        frameEnded = true;
        if (input.pos < input.size) return failWith("delta: bytes after the patch's end");
        break;
      }
      if (output.pos == before && input.pos == consumed)
        return failWith("delta: patch makes more than the signed " + std::to_string(size) +
                        " bytes");
    }
  }
  if (first) return failWith("delta: empty patch");
  if (!frameEnded) return failWith("delta: patch ends early");
  if (output.pos != size)
    return failWith("delta: patch makes " + std::to_string(output.pos) +
                    " bytes where the signed size is " + std::to_string(size));
  return bootstrap::digestFinished(*digest);
}

Result<streamDigest> deltaApplied(const deltaFiles& files) {
  struct stat info;
  if (::fstat(files.baseFd, &info) != 0)
    return std::unexpected(systemError("fstat", files.basePath, errno));
  auto base = bootstrap::mappedReadOnly(files.baseFd, info.st_size, files.basePath);
  if (!base) return std::unexpected(base.error());
  if (::ftruncate(files.outFd, files.size) != 0)
    return std::unexpected(systemError("truncate", files.outPath, errno));
  auto out = bootstrap::mappedWritable(files.outFd, files.size, files.outPath);
  if (!out) return std::unexpected(out.error());
  const patchReader reader = [&](unsigned char* into, std::size_t room) -> Result<std::size_t> {
    while (true) {
      const ssize_t n = ::read(files.patchFd, into, room);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(systemError("read", files.patchPath, errno));
    }
  };
  auto digest = patchDecoded(static_cast<const unsigned char*>(base->address), base->size, reader,
                             static_cast<unsigned char*>(out->address), out->size);
  if (!digest) return digest;
  if (const int err = bootstrap::mappingWritten(*out); err != 0)
    return std::unexpected(systemError("msync", files.outPath, err));
  return digest;
}

}  // namespace client
