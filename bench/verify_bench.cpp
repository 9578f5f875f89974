// The in-process view: verifiedWithKey and verified called again and again in one process
// on signed job directories with images of 1 MB, 100 MB and 500 MB, beside a plain OpenSSL
// SHA-256 loop over the same files. Repeated calls in one process reach states that the
// bootstrap, which makes one call per process, never does (warm allocator, warm OpenSSL);
// paired_timing measures the first call in fresh processes.
//
// The images are made once per run in a temporary directory, or kept in
// $BOOTSTRAP_BENCH_DIR when that is set. $BOOTSTRAP_BENCH_KEY names the private key that
// signs the manifests (default: the repository's test key).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <stdexcept>
#include <string>

#include "primitives/scoped_fd.h"
#include "signed_job.h"
#include "verify/openssl_ptr.h"
#include "verify/verified.h"

namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
constexpr std::align_val_t kPage{4096};

std::string privateKeyPath() {
  const char* chosen = std::getenv("BOOTSTRAP_BENCH_KEY");
  return chosen && *chosen ? chosen : BENCH_SOURCE_DIR "/test-keys/update-test-private.pem";
}

// The directory that holds one job directory per image size.
struct benchRoot {
  std::string path;
  bool keep = false;
  benchRoot() {
    if (const char* kept = std::getenv("BOOTSTRAP_BENCH_DIR"); kept && *kept) {
      path = kept;
      keep = true;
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

const bench::signedJob& jobFor(std::int64_t size) {
  static benchRoot root;
  static std::map<std::int64_t, bench::signedJob> made;
  if (auto found = made.find(size); found != made.end()) return found->second;
  return made.emplace(size, bench::makeSignedJob(root.path, size, privateKeyPath())).first->second;
}

void reportBytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_VerifiedWithKey(benchmark::State& state) {
  const std::string& dir = jobFor(state.range(0)).directory;
  const std::string key = bench::publicKeyPem(privateKeyPath());
  for (auto _ : state) {
    auto result = bootstrap::verifiedWithKey(dir, bench::kInstalledVersion, key);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  reportBytes(state);
}

// Skipped with "update signature invalid" when the build carries another key.
void BM_Verified(benchmark::State& state) {
  const std::string& dir = jobFor(state.range(0)).directory;
  for (auto _ : state) {
    auto result = bootstrap::verified(dir, bench::kInstalledVersion);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  reportBytes(state);
}

// The least that any verification has to do: read the file into a page-aligned buffer and
// hash it.
void BM_PlainSha256(benchmark::State& state) {
  const std::string image = jobFor(state.range(0)).image;
  auto* buffer = static_cast<unsigned char*>(::operator new[](kBufferBytes, kPage));
  for (auto _ : state) {
    bootstrap::scopedFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    bootstrap::mdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    ssize_t got;
    while ((got = ::read(fd.fd, buffer, kBufferBytes)) > 0)
      EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(got));
    unsigned char digest[32];
    EVP_DigestFinal_ex(ctx.get(), digest, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  ::operator delete[](buffer, kPage);
  reportBytes(state);
}

// Sizes in bytes: 1 MB, 100 MB, 500 MB (the largest image accepted).
void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000000)->Arg(100000000)->Arg(500000000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_PlainSha256)->Apply(sizes);
BENCHMARK(BM_VerifiedWithKey)->Apply(sizes);
BENCHMARK(BM_Verified)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
