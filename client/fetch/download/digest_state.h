// A SHA-256 whose running state can be kept in a file and taken up again: a call that stops
// half-way through a download leaves the digest of the bytes it hashed beside the partial
// file, and the next call continues from it instead of hashing those bytes again. The
// state is bound to the partial file it was taken of (device, inode, length, modification
// time) and read back under a cap and a strict syntax; one that does not hold is ignored.
// A state is no proof: a planted one can make a wrong partial file pass the download's
// digest, and the hand-over hashes the whole image again, so it costs a download at most.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download/download_store.h"
#include "primitives/error.h"
#include "verify/image_digest.h"

namespace client {

struct sha256Context;  // the hash's own state, in digest_state.cpp
struct sha256ContextFree {
  void operator()(sha256Context* context) const;
};

// A SHA-256 fed piece by piece, like bootstrap::runningDigest, whose state can be saved.
struct resumableDigest {
  std::unique_ptr<sha256Context, sha256ContextFree> ctx;
  std::int64_t Bytes = 0;  // how many bytes went into it
};

[[nodiscard]] bootstrap::Result<resumableDigest> resumableStarted();
void resumableAdded(resumableDigest& digest, const void* bytes, std::size_t size);
[[nodiscard]] bootstrap::streamDigest resumableFinished(resumableDigest& digest);

// What a kept state is bound to: the partial file as fstat shows it.
struct partialIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t length = 0;
  std::int64_t modified = 0;  // seconds
};

// The identity of the open file `fd`; nothing when fstat fails or it is no regular file
// linked once.
[[nodiscard]] std::optional<partialIdentity> partialIdentityOf(int fd);

// The text of a kept state, and back: the state of `digest` (Bytes at most the length)
// bound to `of`. A text that is not exactly one the writer makes, or is bound to another
// file, gives nothing.
[[nodiscard]] std::string digestStateText(const resumableDigest& digest, const partialIdentity& of);
[[nodiscard]] std::optional<resumableDigest> parsedDigestState(std::string_view text,
                                                               const partialIdentity& of);

// The most a kept state's file holds.
inline constexpr std::int64_t kDigestStateCap = 512;

// Where a partial file is opened: the state kept as `name` beside it, when it is bound to
// the open partial file `partialFd`. The file is removed whatever it holds, so a state
// never outlives the call that took it up; any failure to read it is no state.
[[nodiscard]] std::optional<resumableDigest> keptDigestTaken(const downloadPlace& place,
                                                             std::string_view name, int partialFd);

// Where a call ends and leaves the partial file `partialFd` for a later one: keeps the
// state of `digest` (of the file's first digest.Bytes bytes) as `name` beside it. The
// caller has written every byte it handed over.
[[nodiscard]] bootstrap::Status keptDigestLeft(const downloadPlace& place, std::string_view name,
                                               int partialFd, const resumableDigest& digest);

}  // namespace client
