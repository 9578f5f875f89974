#include "delta/delta_apply.h"

#include <sys/stat.h>
#include <unistd.h>
// The stable output buffer is among zstd's advanced parameters; it is an enum value passed
// through the stable setParameter call, so the shared library serves it as well.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "primitives/platform.h"
#include "transport/retry_policy.h"

namespace client {
namespace {

using bootstrap::failWith;
using bootstrap::Result;
using bootstrap::Status;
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

// Hashes the result's bytes on a thread of its own, behind the decoder: the decoder makes
// a block while the one before it is hashed, still in the processor's cache.
struct behindDecoder {
  const unsigned char* out = nullptr;
  bootstrap::runningDigest* digest = nullptr;
  std::mutex lock;
  std::condition_variable changed;
  // Under `lock`:
  std::size_t made = 0;    // the bytes [0, made) are final
  bool ended = false;      // no more bytes: hash what is made, then end
  bool abandoned = false;  // the result is not wanted: end now
  std::optional<bootstrap::Error> failure;
  std::thread thread;

  ~behindDecoder() { stopped(false); }

  void grew(std::size_t upTo) {
    {
      std::lock_guard<std::mutex> held(lock);
      made = upTo;
    }
    changed.notify_one();
  }

  // Ends the thread: with every made byte hashed, or at once when `complete` is false.
  void stopped(bool complete) {
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> held(lock);
      ended = true;
      abandoned = !complete;
    }
    changed.notify_one();
    thread.join();
  }

  void hashing() {
    std::size_t hashed = 0;
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
      changed.wait(held, [&] { return abandoned || ended || made > hashed; });
      if (abandoned || made == hashed) return;
      const std::size_t upTo = made;
      held.unlock();
      Status added = bootstrap::digestAdded(*digest, out + hashed, upTo - hashed);
      held.lock();
      if (!added) {
        failure = added.error();
        return;
      }
      hashed = upTo;
    }
  }
};

// Reads the patch from its file, in pieces of kPatchReadBytes.
patchReader readerOf(const patchFiles& files) {
  return [&files](unsigned char* into, std::size_t room) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(files.patchFd, into, room);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(systemError("read", files.patchPath, errno));
    }
  };
}

}  // namespace

Status patchDecodedInto(const unsigned char* base, std::size_t baseSize, const patchReader& patch,
                        unsigned char* out, std::size_t size, const volatile int* cancel,
                        const resultGrown& grown) {
  auto context = decoderFor(base, baseSize);
  if (!context) return std::unexpected(context.error());
  std::vector<unsigned char> chunk(kPatchReadBytes);
  ZSTD_outBuffer output{out, size, 0};
  bool first = true, frameEnded = false;
  while (true) {
    if (cancelRequested(cancel)) return failWith(downloadCanceled);
    auto got = patch(chunk.data(), chunk.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (frameEnded) return failWith("delta: bytes after the patch's end");
    if (first) RETURN_IF_ERROR(statedSize(chunk.data(), *got, size));
    first = false;
    ZSTD_inBuffer input{chunk.data(), *got, 0};
    while (input.pos < input.size) {
      // One call makes at most one block of the result (128 KiB).
      if (cancelRequested(cancel)) return failWith(downloadCanceled);
      const std::size_t before = output.pos, consumed = input.pos;
      const std::size_t r = ZSTD_decompressStream(context->get(), &output, &input);
      if (ZSTD_isError(r)) return std::unexpected(zstdError(r));
      // Bytes before output.pos are final: the decoder never goes back over them.
      if (output.pos != before) RETURN_IF_ERROR(grown(output.pos));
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
  if (cancelRequested(cancel)) return failWith(downloadCanceled);
  return {};
}

Result<streamDigest> patchDecoded(const unsigned char* base, std::size_t baseSize,
                                  const patchReader& patch, unsigned char* out, std::size_t size) {
  auto digest = bootstrap::digestStarted();
  if (!digest) return std::unexpected(digest.error());
  std::size_t hashed = 0;
  RETURN_IF_ERROR(
      patchDecodedInto(base, baseSize, patch, out, size, nullptr, [&](std::size_t made) -> Status {
        const std::size_t from = std::exchange(hashed, made);
        return bootstrap::digestAdded(*digest, out + from, made - from);
      }));
  return bootstrap::digestFinished(*digest);
}

Status applyPatch(const patchFiles& files, std::int64_t size, const volatile int* cancel,
                  bootstrap::runningDigest& digest) {
  if (cancelRequested(cancel)) return failWith(downloadCanceled);
  struct stat info;
  if (::fstat(files.baseFd, &info) != 0)
    return std::unexpected(systemError("fstat", files.basePath, errno));
  auto base = bootstrap::mappedReadOnly(files.baseFd, info.st_size, files.basePath);
  if (!base) return std::unexpected(base.error());
  // A page of a shared mapping whose block the disk cannot give is SIGBUS in the host's
  // process: every block exists before the first byte is written.
  if (const int err = bootstrap::blocksReserved(files.outFd, size); err != 0)
    return std::unexpected(systemError("reserve", files.outPath, err));
  auto out = bootstrap::mappedWritable(files.outFd, size, files.outPath);
  if (!out) return std::unexpected(out.error());
  const patchReader reader = readerOf(files);
  behindDecoder hasher;
  hasher.out = static_cast<const unsigned char*>(out->address);
  hasher.digest = &digest;
  try {
    hasher.thread = std::thread([&hasher] { hasher.hashing(); });
  } catch (const std::system_error& error) {
    return failWith("start the hashing thread: " + bootstrap::errnoText(error.code().value()));
  }
  Status decoded = patchDecodedInto(static_cast<const unsigned char*>(base->address), base->size,
                                    reader, static_cast<unsigned char*>(out->address), out->size,
                                    cancel, [&](std::size_t made) {
                                      hasher.grew(made);
                                      return Status{};
                                    });
  hasher.stopped(decoded.has_value());
  if (!decoded) return decoded;
  if (hasher.failure) return std::unexpected(*hasher.failure);
  if (const int err = bootstrap::mappingWritten(*out); err != 0)
    return std::unexpected(systemError("msync", files.outPath, err));
  return {};
}

}  // namespace client
