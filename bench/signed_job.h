// Signed job directories with random images, shared by the benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// The installed version the benchmarks verify against; every manifest offers 1.0.1.
inline constexpr const char* kInstalledVersion = "1.0.0";

struct signedJob {
  std::string directory;  // ROOT/BYTES, holding manifest.json, manifest.sig, update.dmg
  std::string image;      // DIRECTORY/update.dmg
  std::int64_t bytes = 0;
  std::string sha256;  // the image's digest, lower-case hexadecimal
};

// Makes ROOT/BYTES with an image of `bytes` pseudo-random bytes, flushed to disk so that
// its pages can later be evicted, or keeps the image already there when it has that size.
// The manifest is signed with the Ed25519 private key in the PEM file `privateKeyPath`.
// Throws std::runtime_error on failure.
signedJob makeSignedJob(const std::string& root, std::int64_t bytes,
                        const std::string& privateKeyPath);

// The whole content of a small file; throws std::runtime_error when it cannot be read.
std::string readText(const std::string& path);

// The PEM text of the public half of the private key in `privateKeyPath`.
std::string publicKeyPem(const std::string& privateKeyPath);

}  // namespace bench
