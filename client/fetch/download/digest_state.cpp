#include "download/digest_state.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <span>

#include "primitives/atomic_write.h"
#include "primitives/hex.h"
#include "primitives/scoped_fd.h"

// OpenSSL 3's EVP interface cannot save a digest's state; the SHA-256 context of the
// older interface is a plain record that can. Its functions are deprecated, and used
// nowhere but here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/sha.h>

namespace client {

struct sha256Context {
  SHA256_CTX state;
};

void sha256ContextFree::operator()(sha256Context* context) const { delete context; }

namespace {

constexpr std::string_view kStateTag = "sha256-state 1";
constexpr std::int64_t kBlockBytes = SHA256_CBLOCK;

// The bytes hashed so far that do not fill a block yet: the context keeps them in order.
std::span<const unsigned char> tailOf(const SHA256_CTX& state) {
  return {reinterpret_cast<const unsigned char*>(state.data), state.num};
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bootstrap::Result<resumableDigest> resumableStarted() {
  resumableDigest digest{std::unique_ptr<sha256Context, sha256ContextFree>(new sha256Context{}), 0};
  if (SHA256_Init(&digest.ctx->state) != 1) return bootstrap::failWith("SHA-256 unavailable");
  return digest;
}

void resumableAdded(resumableDigest& digest, const void* bytes, std::size_t size) {
  // The software SHA-256 cannot fail once started.
  (void)SHA256_Update(&digest.ctx->state, bytes, size);
  digest.Bytes += static_cast<std::int64_t>(size);
}

bootstrap::streamDigest resumableFinished(resumableDigest& digest) {
  bootstrap::streamDigest result;
  (void)SHA256_Final(result.SHA.data(), &digest.ctx->state);
  result.Bytes = digest.Bytes;
  return result;
}

std::optional<partialIdentity> partialIdentityOf(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return std::nullopt;
  return partialIdentity{static_cast<std::uint64_t>(info.st_dev),
                         static_cast<std::uint64_t>(info.st_ino), info.st_size,
                         static_cast<std::int64_t>(info.st_mtime)};
}

// sha256-state 1 DEVICE INODE LENGTH MODIFIED HASHED STATE TAIL: the eight words of the
// state as 64 hexadecimal digits, the tail's bytes in hexadecimal or "-".
std::string digestStateText(const resumableDigest& digest, const partialIdentity& of) {
  const SHA256_CTX& state = digest.ctx->state;
  std::string words;
  for (const SHA_LONG word : state.h) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(word));
    words += hex;
  }
  const std::string tail = bootstrap::hexEncoded(tailOf(state));
  return std::string(kStateTag) + " " + std::to_string(of.device) + " " + std::to_string(of.inode) +
         " " + std::to_string(of.length) + " " + std::to_string(of.modified) + " " +
         std::to_string(digest.Bytes) + " " + words + " " + (tail.empty() ? "-" : tail) + "\n";
}

std::optional<resumableDigest> parsedDigestState(std::string_view text, const partialIdentity& of) {
  if (text.size() > static_cast<std::size_t>(kDigestStateCap) || !text.starts_with(kStateTag) ||
      !text.ends_with('\n'))
    return std::nullopt;
  std::string_view fields[7];
  std::string_view rest = text.substr(kStateTag.size(), text.size() - kStateTag.size() - 1);
  for (std::string_view& field : fields) {
    if (!rest.starts_with(' ')) return std::nullopt;
    rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (!rest.empty()) return std::nullopt;
  auto hashed = number(fields[4]);
  auto words = bootstrap::hexDecoded(fields[5]);
  auto tail = fields[6] == "-" ? std::optional<std::string>("") : bootstrap::hexDecoded(fields[6]);
  if (!hashed || *hashed > static_cast<std::uint64_t>(of.length) || !words || words->size() != 32 ||
      !tail || tail->size() != static_cast<std::size_t>(*hashed % kBlockBytes))
    return std::nullopt;
  auto digest = resumableStarted();
  if (!digest) return std::nullopt;
  SHA256_CTX& state = digest->ctx->state;
  for (std::size_t i = 0; i < 8; ++i) {
    const auto* word = reinterpret_cast<const unsigned char*>(words->data()) + 4 * i;
    state.h[i] =
        static_cast<SHA_LONG>((std::uint32_t{word[0]} << 24) | (std::uint32_t{word[1]} << 16) |
                              (std::uint32_t{word[2]} << 8) | std::uint32_t{word[3]});
  }
  const std::uint64_t bits = *hashed * 8;
  state.Nl = static_cast<SHA_LONG>(bits);
  state.Nh = static_cast<SHA_LONG>(bits >> 32);
  std::memcpy(state.data, tail->data(), tail->size());
  state.num = static_cast<unsigned>(tail->size());
  digest->Bytes = static_cast<std::int64_t>(*hashed);
  // Exactly what the writer makes of this state and this file, and nothing else.
  if (digestStateText(*digest, of) != text) return std::nullopt;
  return std::move(*digest);
}

std::optional<resumableDigest> keptDigestTaken(const downloadPlace& place, std::string_view name,
                                               int partialFd) {
  auto text = readFileIn(place, name, kDigestStateCap);
  if (!removeFileIn(place, name) || !text || !*text) return std::nullopt;
  auto of = partialIdentityOf(partialFd);
  if (!of) return std::nullopt;
  return parsedDigestState(**text, *of);
}

bootstrap::Status keptDigestLeft(const downloadPlace& place, std::string_view name, int partialFd,
                                 const resumableDigest& digest) {
  RETURN_IF_ERROR(removeFileIn(place, name));
  auto of = partialIdentityOf(partialFd);
  if (!of || digest.Bytes <= 0 || digest.Bytes > of->length) return {};
  // Created afresh and not flushed: a state is a hint, not a record. One cut short by a
  // crash fails its syntax; one whose partial file lost bytes fails its binding.
  const std::string entry(name), path = place.directory + "/" + entry;
  bootstrap::scopedFd fd(::openat(place.fd.fd, entry.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(bootstrap::systemError("open", path, errno));
  return bootstrap::writeAll(fd.fd, digestStateText(digest, *of), path);
}

}  // namespace client

#pragma GCC diagnostic pop
