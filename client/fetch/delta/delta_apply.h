// Rebuilding an image from a patch: a zstd frame made with the previous image as its
// reference ("patch-from"), decoded straight into the mapped output file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "primitives/error.h"
#include "verify/image_digest.h"

namespace client {

// The largest window a patch may ask for: 2 GiB, past the largest image a manifest signs.
inline constexpr int kDeltaWindowLogMax = 31;

// Reads the next bytes of a patch into `into` (at most `room`); 0 at its end.
using patchReader =
    std::function<bootstrap::Result<std::size_t>(unsigned char* into, std::size_t room)>;

// Decodes the patch against `base` into `out`, which must come out exactly full: a patch
// that states another size, asks for a window over 2^31 bytes, makes more or fewer bytes,
// is damaged or has anything after its frame is refused with a "delta: ..." message. The
// digest covers `out`'s bytes, read back as each part of them is final. No window buffer
// of its own: the base and the output are the window.
[[nodiscard]] bootstrap::Result<bootstrap::streamDigest> patchDecoded(const unsigned char* base,
                                                                      std::size_t baseSize,
                                                                      const patchReader& patch,
                                                                      unsigned char* out,
                                                                      std::size_t size);

// The files of one application of a patch.
struct deltaFiles {
  int baseFd = -1;
  std::string basePath;
  int patchFd = -1;  // read from its current offset to its end
  std::string patchPath;
  int outFd = -1;  // an empty file created for the result; sized here to `size`
  std::string outPath;
  std::int64_t size = 0;  // the signed image's size
};

// Maps the base read-only and the output, sized to `size`, writable; decodes the patch into
// it (patchDecoded) and hands the mapping's bytes to the file (the caller's flush waits for
// them). Returns the digest of the result's bytes. Anonymous memory stays the same whatever
// the image's size.
[[nodiscard]] bootstrap::Result<bootstrap::streamDigest> deltaApplied(const deltaFiles& files);

}  // namespace client
