/*
 * Builds one benchmark job directory per image size: a pseudo-random image, a JSON manifest giving
 * its version, architecture, size, file name and SHA-256, and an Ed25519 signature of that
 * manifest. makeSignedJob keeps an image already on disk when its size matches and its digest can
 * be computed. Otherwise it writes a new image and hashes each block as it goes. The image is
 * fsynced so its pages are on disk. Every failure throws std::runtime_error through fail.
 */
#include "signed_job.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "build_config.h"
#include "primitives/scoped_fd.h"
#include "verify/artifact_rules.h"
#include "verify/image_digest.h"
#include "verify/openssl_ptr.h"

namespace bench {
namespace {

// The image is generated, written and hashed one block of 1 MiB at a time.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
// The version the manifest offers, matching the header's promise of 1.0.1.
constexpr const char* kTargetVersion = "1.0.1";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

[[noreturn]] void failErrno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

void writeText(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!(out << content)) fail("cannot write " + path);
}

// Reads the file again on every call and takes the first private key in the PEM text.
bootstrap::pkeyPtr privateKey(const std::string& path) {
  const std::string pem = readText(path);
  bootstrap::bioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  bootstrap::pkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("no private key in " + path);
  return key;
}

std::string sign(const std::string& message, const std::string& keyPath) {
  bootstrap::pkeyPtr key = privateKey(keyPath);
  bootstrap::mdCtxPtr ctx(EVP_MD_CTX_new());
  // The null digest passed to init lets the key type choose, as Ed25519 signing needs, and 64
  // bytes is the Ed25519 signature size.
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    fail("cannot sign with " + keyPath);
  return signature;
}

// Writes `bytes` xorshift bytes to `path` and syncs them; returns their digest.
std::array<unsigned char, 32> writeImage(const std::string& path, std::int64_t bytes) {
  bootstrap::scopedFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) failErrno("open " + path);
  bootstrap::mdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // The seed depends only on the size, so equal sizes always give identical images and digests.
  std::uint64_t state = 0x9e3779b97f4a7c15u ^ static_cast<std::uint64_t>(bytes);
  std::string block(kBlockBytes, '\0');
  for (std::int64_t left = bytes; left > 0;) {
    // The block size is a multiple of 8, so every byte of the block is refilled on each pass.
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(block.data() + i, &state, 8);
    }
    // The last or only block is cut short: for 1000000 bytes, n is 1000000 and only that prefix is
    // written.
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, block.size()));
    // Repeats partial writes and retries calls interrupted by a signal until all n bytes are out.
    for (std::size_t done = 0; done < n;) {
      ssize_t wrote = ::write(out.fd, block.data() + done, n - done);
      if (wrote < 0 && errno != EINTR) failErrno("write " + path);
      if (wrote > 0) done += static_cast<std::size_t>(wrote);
    }
    // Hashes exactly the n bytes written, so the digest matches the file's content.
    EVP_DigestUpdate(ctx.get(), block.data(), n);
    left -= static_cast<std::int64_t>(n);
  }
  // A nonzero result from the sync or the close throws, so a returned digest means the whole image
  // reached the disk.
  if (::fsync(out.fd) != 0 || out.reset() != 0) failErrno("sync " + path);
  std::array<unsigned char, 32> digest{};
  EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr);
  return digest;
}

// The digest of an image made earlier, or nothing when there is none of this size.
bool keptImageDigest(const std::string& path, std::int64_t bytes,
                     std::array<unsigned char, 32>& digest) {
  struct stat info {};
  // The size check comes first, so a file of the wrong size is never hashed.
  if (::stat(path.c_str(), &info) != 0 || info.st_size != bytes) return false;
  bootstrap::scopedFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return false;
  auto result = bootstrap::sha256Stream(in.fd, bytes, path);
  // The streamed count must also equal the size, in case the file changed after stat.
  if (!result || result->Bytes != bytes) return false;
  digest = result->SHA;
  return true;
}

}  // namespace

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string publicKeyPem(const std::string& privateKeyPath) {
  bootstrap::pkeyPtr key = privateKey(privateKeyPath);
  bootstrap::bioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) fail("cannot write a public key");
  char* data = nullptr;
  // The pointer refers into the BIO's memory, so the text is copied before the BIO is freed.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

signedJob makeSignedJob(const std::string& root, std::int64_t bytes,
                        const std::string& privateKeyPath) {
  signedJob job;
  // One directory per size, for example ROOT/1000000.
  job.directory = root + "/" + std::to_string(bytes);
  job.image = job.directory + "/update.dmg";
  job.bytes = bytes;
  std::filesystem::create_directories(job.directory);
  std::array<unsigned char, 32> digest{};
  if (!keptImageDigest(job.image, bytes, digest)) digest = writeImage(job.image, bytes);
  job.sha256 = bootstrap::hexDigest(digest);

  const std::string arch(bootstrap::kArchitectureTag);
  const std::string manifest = std::string("{\"version\":\"") + kTargetVersion +
                               "\",\"artifacts\":[{\"arch\":\"" + arch +
                               "\",\"bytes\":" + std::to_string(bytes) + ",\"file\":\"" +
                               bootstrap::artifactFileName(kTargetVersion, arch, false) +
                               "\",\"sha256\":\"" + job.sha256 + "\"}]}";
  writeText(job.directory + "/manifest.json", manifest);
  // The signature covers exactly the manifest text written above, so any change to that text must
  // happen before signing.
  writeText(job.directory + "/manifest.sig", sign(manifest, privateKeyPath));
  return job;
}

}  // namespace bench
