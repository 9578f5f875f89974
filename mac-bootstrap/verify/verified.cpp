#include "verify/verified.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "build_config.h"
#include "primitives/bounded_read.h"
#include "primitives/paths.h"
#include "primitives/scoped_fd.h"
#include "verify/artifact_rules.h"
#include "verify/image_digest.h"
#include "verify/signature.h"
#include "verify/version.h"

namespace bootstrap {
namespace {

constexpr std::int64_t kManifestCap = 65536;
constexpr std::int64_t kSignatureCap = 128;
constexpr std::size_t kDigestBytes = 32;

bool selectable(const artifact& record, const std::string& version) {
  if (record.Arch != kArchitectureTag) return false;
  return record.File == artifactFileName(version, record.Arch, true) ||
         record.File == artifactFileName(version, record.Arch, false);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal text to bytes, either letter case; nothing on a bad digit or odd length.
std::optional<std::string> hexDecoded(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = hexValue(text[i]);
    int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

bool regularFile(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

Result<manifest> verifiedWithKey(const std::string& jobDirectory,
                                 const std::string& installedVersion, std::string_view keyPem) {
  auto manifestBytes = limited(joinPath({jobDirectory, "manifest.json"}), kManifestCap);
  if (!manifestBytes) return std::unexpected(manifestBytes.error());
  auto signature = limited(joinPath({jobDirectory, "manifest.sig"}), kSignatureCap);
  if (!signature) return std::unexpected(signature.error());

  RETURN_IF_ERROR(ed25519Verified(keyPem, *manifestBytes, *signature));

  auto decoded = decodeManifest(*manifestBytes);
  if (!decoded) return std::unexpected(makeError("update version invalid"));
  if (!newer(decoded->Version, installedVersion))
    return std::unexpected(makeError("update version invalid"));
  if (decoded->Artifacts.size() > kMostArtifacts)
    return std::unexpected(makeError("update version invalid"));

  const artifact* selected = nullptr;
  std::size_t kept = 0;
  for (const artifact& record : decoded->Artifacts) {
    if (!selectable(record, decoded->Version)) continue;
    selected = &record;
    ++kept;
  }
  if (kept != 1) return std::unexpected(makeError("update architecture invalid"));

  if (selected->Bytes < kSmallestImage || selected->Bytes > kLargestImage)
    return std::unexpected(makeError("update size invalid"));

  auto expected = hexDecoded(selected->SHA);
  if (!expected || expected->size() != kDigestBytes)
    return std::unexpected(makeError("update digest invalid"));

  std::string imagePath = joinPath({jobDirectory, "update.dmg"});
  // Non-blocking, so that a FIFO in the image's place cannot hold the run; only a regular
  // file has a digest.
  ScopedFd image(::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!image.valid()) return std::unexpected(systemError("open", imagePath, errno));
  if (!regularFile(image.fd)) return std::unexpected(makeError("update digest mismatch"));

  // One byte beyond the declared size is enough to tell a longer image.
  auto digest = sha256Stream(image.fd, selected->Bytes + 1, imagePath);
  if (!digest || digest->Bytes != selected->Bytes)
    return std::unexpected(makeError("update digest mismatch"));
  // Equal bytes are exactly a lower-case rendering equal to SHA in either letter case.
  if (std::string_view(reinterpret_cast<const char*>(digest->SHA.data()), digest->SHA.size()) !=
      *expected)
    return std::unexpected(makeError("update digest mismatch"));

  return decoded;
}

Result<manifest> verified(const std::string& jobDirectory, const std::string& installedVersion) {
  return verifiedWithKey(jobDirectory, installedVersion, kUpdateKeyPem);
}

}  // namespace bootstrap
