/*
 * Carries out the publisher's commands: making an Ed25519 key pair, writing a manifest that
 * measures each image, and signing files with a private key read from PEM. Files that others read
 * are replaced through publishFile. It writes a fresh temporary, flushes it, renames it over the
 * target and flushes the directory. Key files are instead created with O_EXCL, so an existing key
 * is never overwritten. writeManifest repeats the bootstrap's checks on version, artifact count,
 * image size and manifest size before writing. signManifest and signFile read the message under a
 * cap and hand it to signatureOf.
 */
#include "commands.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string_view>

#include "primitives/atomic_write.h"
#include "primitives/bounded_read.h"
#include "primitives/json.h"
#include "primitives/paths.h"
#include "primitives/platform.h"
#include "primitives/remove_tree.h"
#include "primitives/scoped_fd.h"
#include "verify/artifact_rules.h"
#include "verify/image_digest.h"
#include "verify/openssl_ptr.h"
#include "verify/signature.h"
#include "verify/verified.h"
#include "verify/version.h"

namespace bootstrap {
namespace {

// This is the cap, in bytes, on reading a key file.
constexpr std::int64_t kKeyFileCap = 16384;

std::unexpected<Error> opensslFailure(std::string_view what) {
  return failWith(std::string(what) + " failed in OpenSSL");
}

// Renders the key into a memory BIO and copies the text out. privateHalf selects the private key
// PEM with no cipher and no passphrase; otherwise the public SubjectPublicKeyInfo is written.
Result<std::string> pemText(EVP_PKEY* key, bool privateHalf) {
  bioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return opensslFailure("allocating a buffer");
  int written =
      privateHalf ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                  : PEM_write_bio_PUBKEY(bio.get(), key);
  if (written != 1) return opensslFailure("writing the key as PEM");
  char* data = nullptr;
  // The BIO owns this memory, so the bytes are copied into the returned string before bio is
  // freed.
  long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || data == nullptr) return opensslFailure("writing the key as PEM");
  return std::string(data, static_cast<std::size_t>(length));
}

Result<scopedFd> createNew(const std::string& path, mode_t mode) {
  // With O_CREAT, O_EXCL makes open fail when anything exists at the path, a symbolic link
  // included, so no existing file is written through or overwritten.
  scopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(systemError("open", path, errno));
  return fd;
}

// Writes all of content and then closes. A failing close is returned with its errno, and unlike
// publishFile nothing is flushed to storage.
Status finish(scopedFd& fd, std::string_view content, const std::string& path) {
  RETURN_IF_ERROR(writeAll(fd.fd, content, path));
  if (fd.reset() != 0) return std::unexpected(systemError("close", path, errno));
  return {};
}

// Only limited's "file too large" is rewritten, with the path in front and the cap after it; every
// other error passes through as it is.
Result<std::string> readCapped(const std::string& path, std::int64_t cap) {
  auto content = limited(path, cap);
  if (!content) {
    if (content.error().message == "file too large")
      return std::unexpected(
          wrapError(path + ": ", content.error(), " (at most " + std::to_string(cap) + " bytes)"));
    return std::unexpected(content.error());
  }
  return content;
}

struct imageFacts {
  std::int64_t Bytes = 0;
  std::string SHA;
};

// The image is read to its end with the largest int64 as cap, so Bytes is its full size; the
// digest is turned into hex text for the manifest.
Result<imageFacts> measureImage(const std::string& path) {
  scopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(systemError("open", path, errno));
  auto digest = sha256Stream(fd.fd, std::numeric_limits<std::int64_t>::max(), path);
  if (!digest) return std::unexpected(digest.error());
  return imageFacts{digest->Bytes, hexDigest(digest->SHA)};
}

// This is best effort: a directory that will not open or a flush that fails is ignored, because
// the rename has already taken place.
void flushDirectoryOf(const std::string& path) {
  scopedFd folder(openDirectory(dirPart(path)));
  if (folder.valid()) static_cast<void>(flushToStorage(folder.fd));
}

// Encrypted keys are refused instead of prompting on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

Status publishFile(const std::string& path, std::string_view content) {
  const std::string temporary = path + ".next";
  // Created afresh, never through a link or an old file planted at the temporary's name.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(systemError("unlink", temporary, errno));
  // 0666 less the umask: the web server that serves these files reads them as another user.
  scopedFd file(::open(temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666));
  if (!file.valid()) return std::unexpected(systemError("open", temporary, errno));
  // After the temporary exists, any failure closes and removes it, so no partial .next stays
  // behind; the target is untouched until the rename.
  auto discard = [&](Error error) -> Status {
    file.reset();
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto wrote = writeAll(file.fd, content, temporary); !wrote) return discard(wrote.error());
  // The content is flushed before the rename, so the target name is never given to data that has
  // not reached storage.
  if (const int err = flushToStorage(file.fd); err != 0)
    return discard(systemError("fsync", temporary, err));
  if (file.reset() != 0) return discard(systemError("close", temporary, errno));
  // rename replaces path in one step, so readers see either the old file or the new one, never a
  // mix.
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return discard(renameError(temporary, path, renameErrno(errno)));
  flushDirectoryOf(path);
  return {};
}

Status generateKeys(const std::string& privatePath, const std::string& publicPath) {
  // Equal paths are refused before anything is made; otherwise the public file's O_EXCL create
  // would meet the private file just created.
  if (privatePath == publicPath)
    return failWith("the private and the public key need two different files");
  // Both PEM texts are made in memory before any file is created, so an OpenSSL failure leaves
  // nothing on disk.
  pkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return opensslFailure("generating an Ed25519 key");
  auto privatePem = pemText(key.get(), true);
  if (!privatePem) return std::unexpected(privatePem.error());
  auto publicPem = pemText(key.get(), false);
  if (!publicPem) return std::unexpected(publicPem.error());

  auto privateFile = createNew(privatePath, 0600);
  if (!privateFile) return std::unexpected(privateFile.error());
  auto publicFile = createNew(publicPath, 0644);
  // Only the private file exists at this point, so only it is closed and removed.
  if (!publicFile) {
    privateFile->reset();
    ::unlink(privatePath.c_str());
    return std::unexpected(publicFile.error());
  }
  // Half a key pair is of no use: on any failure neither file stays.
  auto discard = [&](Error error) -> Status {
    privateFile->reset();
    publicFile->reset();
    ::unlink(privatePath.c_str());
    ::unlink(publicPath.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto wrote = finish(*privateFile, *privatePem, privatePath); !wrote)
    return discard(wrote.error());
  if (auto wrote = finish(*publicFile, *publicPem, publicPath); !wrote)
    return discard(wrote.error());
  return {};
}

Status writeManifest(const std::string& version, bool preview,
                     const std::vector<imageSource>& images, const std::string& outPath) {
  // Every check that needs no file is done before any image is read.
  if (!validVersion(version))
    return failWith("version \"" + version +
                    "\" is not MAJOR.MINOR.PATCH of numbers from 0 to 999999 "
                    "without leading zeros");
  if (images.empty()) return failWith("at least one --image is needed");
  if (images.size() > kMostArtifacts)
    return failWith("at most " + std::to_string(kMostArtifacts) + " images per manifest");
  std::set<std::string> architectures;
  for (const imageSource& image : images) {
    if (image.Arch.empty() || image.Path.empty())
      return failWith("--image needs ARCH=PATH with both parts");
    // A false second from set::insert marks an architecture already seen, for example the same
    // ARCH given twice.
    if (!architectures.insert(image.Arch).second)
      return failWith("two images for architecture \"" + image.Arch + "\"");
  }

  // The manifest is built as text around writeJsonObject, with one object per image in the order
  // given, and it ends in a newline.
  std::string text = "{\"version\":\"" + version + "\",\"artifacts\":[";
  bool first = true;
  for (const imageSource& image : images) {
    auto facts = measureImage(image.Path);
    if (!facts) return std::unexpected(facts.error());
    // The bounds are the same inclusive ones selectedArtifact applies.
    if (facts->Bytes < kSmallestImage || facts->Bytes > kLargestImage)
      return failWith(image.Path + ": " + std::to_string(facts->Bytes) + " bytes, outside " +
                      std::to_string(kSmallestImage) + " to " + std::to_string(kLargestImage));
    if (!first) text += ',';
    first = false;
    text += writeJsonObject({{"arch", image.Arch},
                             {"bytes", facts->Bytes},
                             {"file", artifactFileName(version, image.Arch, preview)},
                             {"sha256", facts->SHA}});
  }
  text += "]}\n";
  // This is the same cap the bootstrap reads the manifest under, so a longer manifest would fail
  // that read.
  if (static_cast<std::int64_t>(text.size()) > protocol::kManifestCap)
    return failWith("the manifest would exceed " + std::to_string(protocol::kManifestCap) +
                    " bytes");
  return publishFile(outPath, text);
}

Status signManifest(const std::string& keyPath, const std::string& manifestPath,
                    const std::string& outPath) {
  return signFile(keyPath, manifestPath, outPath, protocol::kManifestCap);
}

Result<std::string> signatureOf(const std::string& keyPath, std::string_view message) {
  auto keyText = readCapped(keyPath, kKeyFileCap);
  if (!keyText) return std::unexpected(keyText.error());
  // BIO_new_mem_buf takes an int length, so a longer text could not be passed.
  if (keyText->size() > INT_MAX) return failWith(keyPath + ": too large");
  bioPtr bio(BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())));
  if (!bio) return opensslFailure("allocating a buffer");
  // This reads the first private key PEM block of any type; the Ed25519 check follows.
  pkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key) return failWith(keyPath + ": no unencrypted private key in PEM form");
  if (EVP_PKEY_is_a(key.get(), "ED25519") != 1)
    return failWith(keyPath + ": not an Ed25519 private key");

  // Ed25519 is signed in one pass: EVP_DigestSignInit with no digest, then a single EVP_DigestSign
  // over the whole message.
  mdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return opensslFailure("preparing the signature");
  unsigned char signature[kSignatureBytes];
  std::size_t length = sizeof signature;
  // An empty string_view may hold a null data pointer, so a static byte's address is passed
  // instead, with length 0.
  static const unsigned char kNothing = 0;
  const auto* bytes =
      message.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(message.data());
  if (EVP_DigestSign(ctx.get(), signature, &length, bytes, message.size()) != 1 ||
      length != kSignatureBytes)
    return opensslFailure("signing");
  // The result is the 64 raw signature bytes, not hex or base64.
  return std::string(reinterpret_cast<const char*>(signature), length);
}

Status signFile(const std::string& keyPath, const std::string& path, const std::string& outPath,
                std::int64_t cap) {
  auto message = readCapped(path, cap);
  if (!message) return std::unexpected(message.error());
  auto signature = signatureOf(keyPath, *message);
  if (!signature) return std::unexpected(signature.error());
  // The signature is replaced the same way as a manifest, through publishFile and its .next
  // temporary.
  return publishFile(outPath, *signature);
}

// Uses the same cap and messages as the private key read in signatureOf.
Result<std::string> readKeyFile(const std::string& path) { return readCapped(path, kKeyFileCap); }

}  // namespace bootstrap
