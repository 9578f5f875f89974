/*
 * Computes SHA-256 through OpenSSL's EVP interface: digestStarted makes a context, digestAdded
 * feeds bytes and counts them, and digestFinished writes the 32-byte digest together with that
 * count. sha256Of runs the three over memory, and sha256Stream runs them over a file descriptor
 * through one page-aligned buffer. Every OpenSSL failure gives the same "sha256 unavailable"
 * error.
 */
#include "verify/image_digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "primitives/hex.h"

namespace bootstrap {
namespace {

constexpr const char* kDigestUnavailable = "sha256 unavailable";

}  // namespace

alignedBuffer digestBuffer() {
  // Aligned operator new[]; alignedFree releases with the same alignment, and the two must match.
  return alignedBuffer(
      static_cast<unsigned char*>(::operator new[](kDigestBufferBytes, kDigestBufferAlignment)));
}

Result<runningDigest> digestStarted() {
  runningDigest digest{mdCtxPtr(EVP_MD_CTX_new()), 0};
  if (!digest.ctx || EVP_DigestInit_ex(digest.ctx.get(), EVP_sha256(), nullptr) != 1)
    return failWith(kDigestUnavailable);
  return digest;
}

Status digestAdded(runningDigest& digest, const void* bytes, std::size_t size) {
  if (EVP_DigestUpdate(digest.ctx.get(), bytes, size) != 1) return failWith(kDigestUnavailable);
  // The count grows only after OpenSSL accepted the bytes.
  digest.Bytes += static_cast<std::int64_t>(size);
  return {};
}

Result<streamDigest> digestFinished(runningDigest& digest) {
  streamDigest result;
  result.Bytes = digest.Bytes;
  unsigned int length = 0;
  // A length other than 32 counts as a failure too.
  if (EVP_DigestFinal_ex(digest.ctx.get(), result.SHA.data(), &length) != 1 ||
      length != result.SHA.size())
    return failWith(kDigestUnavailable);
  return result;
}

Result<std::array<unsigned char, 32>> sha256Of(std::string_view bytes) {
  auto digest = digestStarted();
  if (!digest) return std::unexpected(digest.error());
  RETURN_IF_ERROR(digestAdded(*digest, bytes.data(), bytes.size()));
  auto finished = digestFinished(*digest);
  if (!finished) return std::unexpected(finished.error());
  return finished->SHA;
}

Status digestAddedFromFile(runningDigest& digest, int fd, std::int64_t limit,
                           const std::string& path, unsigned char* buffer) {
  std::int64_t read = 0;
  // Reads at most one buffer at a time; a limit of 600 KiB gives reads of 256, 256 and 88 KiB. End
  // of file stops early, EINTR is retried, and a limit of zero or less reads nothing.
  while (read < limit) {
    auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(limit - read, static_cast<std::int64_t>(kDigestBufferBytes)));
    ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", path, errno));
    }
    if (got == 0) break;
    RETURN_IF_ERROR(digestAdded(digest, buffer, static_cast<std::size_t>(got)));
    read += got;
  }
  return {};
}

Result<streamDigest> sha256Stream(int fd, std::int64_t limit, const std::string& path) {
  auto digest = digestStarted();
  if (!digest) return std::unexpected(digest.error());
  alignedBuffer buffer = digestBuffer();
  RETURN_IF_ERROR(digestAddedFromFile(*digest, fd, limit, path, buffer.get()));
  return digestFinished(*digest);
}

std::string hexDigest(const std::array<unsigned char, 32>& digest) { return hexEncoded(digest); }

}  // namespace bootstrap
