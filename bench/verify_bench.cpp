// Throughput of verifiedWithKey and verified on signed job directories with images of 1 MB,
// 100 MB and 500 MB, beside a bare OpenSSL SHA-256 loop over the same files in the same run.
//
// The images are random and made once per run in a temporary directory, or kept in
// $BOOTSTRAP_BENCH_DIR (as SIZE/update.dmg) when that is set, so that other measurements
// can reuse them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "build_config.h"
#include "verify/artifact_rules.h"
#include "verify/image_digest.h"
#include "verify/openssl_ptr.h"
#include "verify/verified.h"

namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
const std::string kSourceDir = BOOTSTRAP_BENCH_SOURCE_DIR;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!(out << content)) throw std::runtime_error("cannot write " + path);
}

std::string sign(const std::string& message) {
  const std::string pem = readText(kSourceDir + "/test-keys/update-test-private.pem");
  bootstrap::bioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  bootstrap::pkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  bootstrap::mdCtxPtr ctx(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("cannot sign");
  return signature;
}

// The directory that holds one job directory per image size.
struct benchRoot {
  std::string path;
  bool keep = false;
  benchRoot() {
    if (const char* kept = std::getenv("BOOTSTRAP_BENCH_DIR"); kept && *kept) {
      path = kept;
      keep = true;
      std::filesystem::create_directories(path);
      return;
    }
    std::string pattern = std::filesystem::temp_directory_path().string() + "/verify-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~benchRoot() {
    std::error_code ignored;
    if (!keep) std::filesystem::remove_all(path, ignored);
  }
};

// A signed job directory whose update.dmg holds `size` random bytes.
const std::string& jobFor(std::int64_t size) {
  static benchRoot root;
  static std::map<std::int64_t, std::string> made;
  if (auto found = made.find(size); found != made.end()) return found->second;

  const std::string dir = root.path + "/" + std::to_string(size);
  std::filesystem::create_directories(dir);
  const std::string image = dir + "/update.dmg";
  bootstrap::mdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  {
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    std::uint64_t state = 0x9e3779b97f4a7c15u ^ static_cast<std::uint64_t>(size);
    std::string block(kBufferBytes, '\0');
    for (std::int64_t left = size; left > 0;) {
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(block.data() + i, &state, 8);
      }
      auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, block.size()));
      out.write(block.data(), static_cast<std::streamsize>(n));
      EVP_DigestUpdate(ctx.get(), block.data(), n);
      left -= static_cast<std::int64_t>(n);
    }
    if (!out) throw std::runtime_error("cannot write " + image);
  }
  std::array<unsigned char, 32> digest{};
  EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr);

  const std::string version = "1.0.1";
  const std::string manifest =
      "{\"version\":\"" + version + "\",\"artifacts\":[{\"arch\":\"" +
      std::string(bootstrap::kArchitectureTag) + "\",\"bytes\":" + std::to_string(size) +
      ",\"file\":\"" + bootstrap::artifactFileName(version, bootstrap::kArchitectureTag, false) +
      "\",\"sha256\":\"" + bootstrap::hexDigest(digest) + "\"}]}";
  writeText(dir + "/manifest.json", manifest);
  writeText(dir + "/manifest.sig", sign(manifest));
  return made.emplace(size, dir).first->second;
}

void reportBytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_VerifiedWithKey(benchmark::State& state) {
  const std::string& dir = jobFor(state.range(0));
  const std::string key = readText(kSourceDir + "/test-keys/update-test-public.pem");
  for (auto _ : state) {
    auto result = bootstrap::verifiedWithKey(dir, "1.0.0", key);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  reportBytes(state);
}

void BM_Verified(benchmark::State& state) {
  const std::string& dir = jobFor(state.range(0));
  if (bootstrap::kUpdateKeyPem != readText(kSourceDir + "/test-keys/update-test-public.pem")) {
    state.SkipWithError("built with another update key");
    return;
  }
  for (auto _ : state) {
    auto result = bootstrap::verified(dir, "1.0.0");
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  reportBytes(state);
}

// The least that any verification has to do: read the file and hash it.
void BM_BareSha256(benchmark::State& state) {
  const std::string image = jobFor(state.range(0)) + "/update.dmg";
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBufferBytes);
  for (auto _ : state) {
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    bootstrap::mdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    ssize_t got;
    while ((got = ::read(fd, buffer.get(), kBufferBytes)) > 0)
      EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(got));
    unsigned char digest[32];
    EVP_DigestFinal_ex(ctx.get(), digest, nullptr);
    ::close(fd);
    benchmark::DoNotOptimize(digest);
  }
  reportBytes(state);
}

// Sizes in bytes: 1 MB, 100 MB, 500 MB (the largest image accepted).
void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000000)->Arg(100000000)->Arg(500000000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_BareSha256)->Apply(sizes);
BENCHMARK(BM_VerifiedWithKey)->Apply(sizes);
BENCHMARK(BM_Verified)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
