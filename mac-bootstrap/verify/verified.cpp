/*
 * Checks an update job directory before anything in it is used. The manifest and its signature are
 * read under their caps, and the signature is checked over the raw manifest bytes. The manifest is
 * then decoded and must name a strictly newer version, and exactly one artifact must match this
 * build. Last, the image file's size and SHA-256 must equal that artifact's. verified uses the key
 * built in as kUpdateKeyPem, verifiedWithKey takes key text and verifiedWithDecodedKey takes a
 * decoded key. All three go through readSignedFiles and then verifiedFiles, so they refuse in the
 * same order. signedManifest and selectedArtifact perform the signature and selection steps on
 * their own.
 */
#include "verify/verified.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "build_config.h"
#include "primitives/bounded_read.h"
#include "primitives/hex.h"
#include "primitives/paths.h"
#include "primitives/protocol.h"
#include "primitives/scoped_fd.h"
#include "verify/artifact_rules.h"
#include "verify/image_digest.h"
#include "verify/signature.h"
#include "verify/version.h"

namespace bootstrap {
namespace {

// A SHA-256 digest is 32 bytes, so a valid SHA field must decode to exactly this many.
constexpr std::size_t kDigestBytes = 32;

// A record is eligible only with this build's architecture tag and only under one of the two names
// artifactFileName gives for the manifest's version and that architecture (last argument true or
// false). A record whose file name belongs to another version is therefore skipped.
bool selectable(const artifact& record, const std::string& version) {
  if (record.Arch != kArchitectureTag) return false;
  return record.File == artifactFileName(version, record.Arch, true) ||
         record.File == artifactFileName(version, record.Arch, false);
}

// fstat runs on the descriptor already open, so the type checked is that of the file that will be
// read, not of whatever the path names afterwards.
bool regularFile(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// The job directory's manifest and signature, each under its cap: read first, so that
// their errors come before the key's.
struct signedFiles {
  std::string manifest;
  std::string signature;
};

// The manifest is read first, then the signature. The first failing read's error is returned
// unchanged, so a missing manifest is reported even when the signature is missing too.
Result<signedFiles> readSignedFiles(const std::string& jobDirectory) {
  auto manifestBytes =
      limited(joinPath({jobDirectory, protocol::kManifestFile}), protocol::kManifestCap);
  if (!manifestBytes) return std::unexpected(manifestBytes.error());
  auto signature =
      limited(joinPath({jobDirectory, protocol::kSignatureFile}), protocol::kSignatureCap);
  if (!signature) return std::unexpected(signature.error());
  return signedFiles{std::move(*manifestBytes), std::move(*signature)};
}

// The rest of the verification once both files are read and the key is decoded.
Result<manifest> verifiedFiles(const std::string& jobDirectory, const std::string& installedVersion,
                               const publicKey& key, const signedFiles& files) {
  // The signature is checked over the exact bytes before they are decoded, so the decoder only
  // ever sees signed input.
  RETURN_IF_ERROR(ed25519VerifiedWith(key, files.manifest, files.signature));

  auto decoded = decodeManifest(files.manifest);
  // A decode failure and a version that is invalid or not strictly newer share one message. For
  // example, 1.2.3 over an installed 1.2.3 is refused, while 1.10.0 over 1.9.9 passes because
  // components compare as numbers.
  if (!decoded) return failWith("update version invalid");
  if (!newer(decoded->Version, installedVersion)) return failWith("update version invalid");
  // selectedArtifact has already required SHA to decode to 32 bytes, so expected holds a value
  // below.
  auto selected = selectedArtifact(*decoded);
  if (!selected) return std::unexpected(selected.error());
  auto expected = hexDecoded(selected->SHA);

  std::string imagePath = joinPath({jobDirectory, protocol::kImageFile});
  // Non-blocking, so that a FIFO in the image's place cannot hold the run; only a regular
  // file has a digest.
  scopedFd image(::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // A missing image is reported as open's system error with its errno, not as a digest mismatch.
  if (!image.valid()) return std::unexpected(systemError("open", imagePath, errno));
  if (!regularFile(image.fd)) return failWith("update digest mismatch");

  // One byte beyond the declared size is enough to tell a longer image.
  auto digest = sha256Stream(image.fd, selected->Bytes + 1, imagePath);
  // A failed read, a shorter image and a longer one all end here. With a declared size of 1000,
  // reading stops at 1001 bytes, and that count differs from 1000.
  if (!digest || digest->Bytes != selected->Bytes) return failWith("update digest mismatch");
  // Equal bytes are exactly a lower-case rendering equal to SHA in either letter case.
  if (std::string_view(reinterpret_cast<const char*>(digest->SHA.data()), digest->SHA.size()) !=
      *expected)
    return failWith("update digest mismatch");

  return decoded;
}

}  // namespace

// Performs only the signature and decoding steps, with no version, artifact or image checks; the
// key text is decoded on every call.
Result<manifest> signedManifest(std::string_view manifestBytes, std::string_view signature,
                                std::string_view keyPem) {
  RETURN_IF_ERROR(ed25519Verified(keyPem, manifestBytes, signature));
  auto decoded = decodeManifest(manifestBytes);
  if (!decoded) return failWith("update version invalid");
  return decoded;
}

Result<artifact> selectedArtifact(const manifest& decoded) {
  // The count is bounded before the scan, and too many artifacts reuses the version message rather
  // than an architecture one.
  if (decoded.Artifacts.size() > kMostArtifacts) return failWith("update version invalid");

  const artifact* selected = nullptr;
  std::size_t kept = 0;
  // Every record is scanned instead of stopping at the first match, so two eligible records are
  // counted and refused just as none is.
  for (const artifact& record : decoded.Artifacts) {
    if (!selectable(record, decoded.Version)) continue;
    selected = &record;
    ++kept;
  }
  if (kept != 1) return failWith("update architecture invalid");

  // The bounds are inclusive: sizes of exactly kSmallestImage or kLargestImage pass.
  if (selected->Bytes < kSmallestImage || selected->Bytes > kLargestImage)
    return failWith("update size invalid");

  auto expected = hexDecoded(selected->SHA);
  // Non-hex text or text of the wrong length (for example 63 hex characters) is refused here,
  // before the image is opened.
  if (!expected || expected->size() != kDigestBytes) return failWith("update digest invalid");
  return *selected;
}

Result<manifest> verifiedWithKey(const std::string& jobDirectory,
                                 const std::string& installedVersion, std::string_view keyPem) {
  // Both files are read before the key text is decoded, so a missing file is reported ahead of a
  // bad key.
  auto files = readSignedFiles(jobDirectory);
  if (!files) return std::unexpected(files.error());
  auto key = decodePublicKey(keyPem);
  if (!key) return std::unexpected(key.error());
  return verifiedFiles(jobDirectory, installedVersion, *key, *files);
}

Result<manifest> verifiedWithDecodedKey(const std::string& jobDirectory,
                                        const std::string& installedVersion, const publicKey& key) {
  auto files = readSignedFiles(jobDirectory);
  if (!files) return std::unexpected(files.error());
  return verifiedFiles(jobDirectory, installedVersion, key, *files);
}

Result<manifest> verified(const std::string& jobDirectory, const std::string& installedVersion) {
  return verifiedWithKey(jobDirectory, installedVersion, kUpdateKeyPem);
}

}  // namespace bootstrap
