// SHA-256 over an open file or over bytes as they arrive, streamed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "primitives/error.h"
#include "verify/openssl_ptr.h"

namespace bootstrap {

struct streamDigest {
  std::array<unsigned char, 32> SHA{};
  std::int64_t Bytes = 0;  // how many bytes went into the digest
};

// The bytes of the one buffer a digest reads or gathers through: large enough that the
// system-call overhead vanishes beside the hashing, small enough that memory use does not
// depend on the image, that the bytes the kernel copies in are still in the processor's
// second-level cache when they are hashed, and that the fresh buffer costs few page faults
// (with 1 MiB, a first call on a 1 MB image took about 3 ms longer).
inline constexpr std::size_t kDigestBufferBytes = std::size_t{256} << 10;

// The buffer starts on a page boundary (4096 bytes on x86-64). A plain allocation of this
// size gets a mapping of its own with the allocator's header in front, so it would start 16
// bytes into a page, and on some processors the kernel's copy from the page cache into a
// destination at that offset takes several times the system time of an aligned one.
inline constexpr std::align_val_t kDigestBufferAlignment{4096};

struct alignedFree {
  void operator()(unsigned char* memory) const {
    ::operator delete[](memory, kDigestBufferAlignment);
  }
};
using alignedBuffer = std::unique_ptr<unsigned char[], alignedFree>;

// A fresh page-aligned buffer of kDigestBufferBytes.
[[nodiscard]] alignedBuffer digestBuffer();

// A SHA-256 fed piece by piece: started, given bytes, finished once.
struct runningDigest {
  mdCtxPtr ctx;
  std::int64_t Bytes = 0;
};

[[nodiscard]] Result<runningDigest> digestStarted();
[[nodiscard]] Status digestAdded(runningDigest& digest, const void* bytes, std::size_t size);
[[nodiscard]] Result<streamDigest> digestFinished(runningDigest& digest);

// The SHA-256 of bytes held in memory, in one call.
[[nodiscard]] Result<std::array<unsigned char, 32>> sha256Of(std::string_view bytes);

// Feeds `digest` from `fd`'s current offset until end of file or until `limit` bytes,
// whichever comes first, through `buffer` (kDigestBufferBytes long). `path` names the file
// in a read error ("read PATH: REASON").
[[nodiscard]] Status digestAddedFromFile(runningDigest& digest, int fd, std::int64_t limit,
                                         const std::string& path, unsigned char* buffer);

// Reads `fd` from its current offset until end of file or until `limit` bytes, whichever
// comes first, feeding them into SHA-256 through one fixed buffer. `path` names the file
// in a read error ("read PATH: REASON").
[[nodiscard]] Result<streamDigest> sha256Stream(int fd, std::int64_t limit,
                                                const std::string& path);

// The 64 lower-case hexadecimal digits of a digest.
[[nodiscard]] std::string hexDigest(const std::array<unsigned char, 32>& digest);

}  // namespace bootstrap
