// Rebuilding an image from a patch: a zstd frame made with the previous image as its
// reference ("patch-from"), decoded straight into the output file, whose bytes are hashed
// as they are made.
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

// Told each time the result grows: the bytes [0, made) of the output are final.
using resultGrown = std::function<bootstrap::Status(std::size_t made)>;

// Decodes the patch against `base` into `out`, which must come out exactly full: a patch
// that states another size, asks for a window over 2^31 bytes, makes more or fewer bytes,
// is damaged or has anything after its frame is refused with a "delta: ..." message. Once
// `*cancel` (may be null) is set it stops with "download canceled". No window buffer of its
// own: the base and the output are the window.
[[nodiscard]] bootstrap::Status patchDecodedInto(const unsigned char* base, std::size_t baseSize,
                                                 const patchReader& patch, unsigned char* out,
                                                 std::size_t size, const volatile int* cancel,
                                                 const resultGrown& grown);

// patchDecodedInto with the digest of the result taken in the same pass.
[[nodiscard]] bootstrap::Result<bootstrap::streamDigest> patchDecoded(const unsigned char* base,
                                                                      std::size_t baseSize,
                                                                      const patchReader& patch,
                                                                      unsigned char* out,
                                                                      std::size_t size);

// The files of one application of a patch; the paths name them in errors.
struct patchFiles {
  int baseFd = -1;
  std::string basePath;
  int patchFd = -1;  // read from its current offset to its end
  std::string patchPath;
  int outFd = -1;  // an empty regular file created for the result
  std::string outPath;
};

// Rebuilds the image of `size` bytes (the signed size) into `files.outFd` and adds every
// byte of it to `digest`, once, as it is made: one pass, nothing read back. The output's
// blocks are allocated before a byte is written, so a disk without room fails here
// ("reserve PATH: no space left on device") and never in a write through the mapping; the
// mapping's bytes are handed to the file at the end (the caller's flush waits for them).
// The base is mapped read-only and read in place; it is not hashed: the signed digest of
// the result is the proof. The cancel flag is looked at between every two pieces of the
// patch and blocks of the result: once set, "download canceled". A second thread hashes
// behind the decoder. Anonymous memory stays the same whatever the image's size.
[[nodiscard]] bootstrap::Status applyPatch(const patchFiles& files, std::int64_t size,
                                           const volatile int* cancel,
                                           bootstrap::runningDigest& digest);

}  // namespace client
