// The publisher's operations on keys, manifests and signatures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "primitives/error.h"

namespace bootstrap {

// Replaces PATH with `content` through a fresh PATH.next and a rename, with mode 0666 less
// the umask: manifests, feeds and signatures are files a web server serves.
[[nodiscard]] Status publishFile(const std::string& path, std::string_view content);

// Writes a fresh Ed25519 key pair: the private key as PKCS#8 PEM with mode 0600, the
// public key as SubjectPublicKeyInfo PEM. Refuses to overwrite either file.
[[nodiscard]] Status generateKeys(const std::string& privatePath, const std::string& publicPath);

struct imageSource {
  std::string Arch;
  std::string Path;
};

// Writes the manifest of `version` listing each image with its size, SHA-256 digest and
// published file name (the preview form when `preview`). Refuses what the bootstrap
// would refuse of the manifest's own content: an invalid version, more artifacts than
// allowed, two images of one architecture, an image size out of bounds.
[[nodiscard]] Status writeManifest(const std::string& version, bool preview,
                                   const std::vector<imageSource>& images,
                                   const std::string& outPath);

// Writes the 64-byte Ed25519 signature of the manifest file's exact bytes.
[[nodiscard]] Status signManifest(const std::string& keyPath, const std::string& manifestPath,
                                  const std::string& outPath);

// The 64-byte Ed25519 signature of `message` with the private key in the PEM file `keyPath`.
[[nodiscard]] Result<std::string> signatureOf(const std::string& keyPath, std::string_view message);

// Writes the 64-byte Ed25519 signature of the exact bytes of any file of at most `cap` bytes.
[[nodiscard]] Status signFile(const std::string& keyPath, const std::string& path,
                              const std::string& outPath, std::int64_t cap);

// The text of a PEM key file.
[[nodiscard]] Result<std::string> readKeyFile(const std::string& path);

}  // namespace bootstrap
