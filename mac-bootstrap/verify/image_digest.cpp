#include "verify/image_digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>

#include "primitives/hex.h"
#include "verify/openssl_ptr.h"

namespace bootstrap {
namespace {

// Large enough that the system-call overhead vanishes beside the hashing, small enough that
// memory use does not depend on the image, that the bytes the kernel copies in are still in
// the processor's second-level cache when they are hashed, and that the fresh buffer costs
// few page faults (with 1 MiB, a first call on a 1 MB image took about 3 ms longer).
constexpr std::size_t kBufferBytes = std::size_t{256} << 10;

// The buffer starts on a page boundary (4096 bytes on x86-64). A plain allocation of this
// size gets a mapping of its own with the allocator's header in front, so it would start 16
// bytes into a page, and on some processors the kernel's copy from the page cache into a
// destination at that offset takes several times the system time of an aligned one.
constexpr std::align_val_t kBufferAlignment{4096};

struct alignedFree {
  void operator()(unsigned char* memory) const { ::operator delete[](memory, kBufferAlignment); }
};
using alignedBuffer = std::unique_ptr<unsigned char[], alignedFree>;

alignedBuffer readBuffer() {
  return alignedBuffer(
      static_cast<unsigned char*>(::operator new[](kBufferBytes, kBufferAlignment)));
}

constexpr const char* kDigestUnavailable = "sha256 unavailable";

}  // namespace

Result<streamDigest> sha256Stream(int fd, std::int64_t limit, const std::string& path) {
  mdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return failWith(kDigestUnavailable);
  alignedBuffer buffer = readBuffer();
  streamDigest result;
  while (result.Bytes < limit) {
    auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(limit - result.Bytes, static_cast<std::int64_t>(kBufferBytes)));
    ssize_t got = ::read(fd, buffer.get(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", path, errno));
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(got)) != 1)
      return failWith(kDigestUnavailable);
    result.Bytes += got;
  }
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), result.SHA.data(), &length) != 1 || length != result.SHA.size())
    return failWith(kDigestUnavailable);
  return result;
}

std::string hexDigest(const std::array<unsigned char, 32>& digest) { return hexEncoded(digest); }

}  // namespace bootstrap
