// One way of digesting an image, run once in a fresh process by paired_timing. Prints
// "sha256=HEX ns=N" (HEX "-" where the routine does not yield the digest), N being the
// nanoseconds that the routine itself took inside this process.
//
//   digest_variant verified JOBDIR             verified(), as the bootstrap calls it
//   digest_variant digest FILE LIMIT           sha256Stream() alone, the image's own routine
//   digest_variant plain FILE [BYTES [OFFSET]] a plain EVP loop: BYTES per read (1 MiB),
//                                              buffer OFFSET bytes past a page boundary (0)
//   digest_variant mmap FILE                   EVP over a read-only mapping of the file
//   digest_variant overlap FILE                a reader thread fills buffers while this one hashes
//   digest_variant phases JOBDIR               the steps of verified(), each timed: prints
//                                              "init=N read=N signature=N manifest=N digest=N"
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "primitives/bounded_read.h"
#include "primitives/scoped_fd.h"
#include "signed_job.h"
#include "verify/image_digest.h"
#include "verify/manifest.h"
#include "verify/openssl_ptr.h"
#include "verify/signature.h"
#include "verify/verified.h"
#include "verify/version.h"

namespace {

using digestBytes = std::array<unsigned char, 32>;
using clock = std::chrono::steady_clock;

constexpr std::size_t kPage = 4096;
constexpr std::size_t kMiB = std::size_t{1} << 20;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

[[noreturn]] void failErrno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

long long nanosSince(clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - start).count();
}

// A page-aligned block of memory.
struct pageBuffer {
  unsigned char* data = nullptr;
  std::size_t bytes = 0;
  explicit pageBuffer(std::size_t size)
      : data(static_cast<unsigned char*>(::operator new[](size, std::align_val_t{kPage}))),
        bytes(size) {}
  pageBuffer(const pageBuffer&) = delete;
  pageBuffer& operator=(const pageBuffer&) = delete;
  ~pageBuffer() { ::operator delete[](data, std::align_val_t{kPage}); }
};

struct sha256 {
  bootstrap::mdCtxPtr ctx{EVP_MD_CTX_new()};
  sha256() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fail("sha256 init");
  }
  void update(const unsigned char* data, std::size_t n) {
    if (EVP_DigestUpdate(ctx.get(), data, n) != 1) fail("sha256 update");
  }
  digestBytes final() {
    digestBytes digest{};
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr) != 1) fail("sha256 final");
    return digest;
  }
};

bootstrap::scopedFd openImage(const std::string& path) {
  bootstrap::scopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) failErrno("open " + path);
  return fd;
}

// Reads up to `n` bytes, looping over EINTR; 0 at end of file.
std::size_t readSome(int fd, unsigned char* into, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, into, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) failErrno("read");
  }
}

digestBytes plainLoop(const std::string& path, std::size_t readBytes, std::size_t offset) {
  bootstrap::scopedFd fd = openImage(path);
  pageBuffer buffer(readBytes + offset);
  unsigned char* into = buffer.data + offset;
  sha256 hash;
  while (std::size_t got = readSome(fd.fd, into, readBytes)) hash.update(into, got);
  return hash.final();
}

digestBytes mappedDigest(const std::string& path) {
  bootstrap::scopedFd fd = openImage(path);
  struct stat info {};
  if (::fstat(fd.fd, &info) != 0) failErrno("fstat " + path);
  auto size = static_cast<std::size_t>(info.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.fd, 0);
  if (map == MAP_FAILED) failErrno("mmap " + path);
  ::madvise(map, size, MADV_SEQUENTIAL);
  sha256 hash;
  auto* bytes = static_cast<const unsigned char*>(map);
  for (std::size_t done = 0; done < size; done += kMiB)
    hash.update(bytes + done, std::min(kMiB, size - done));
  ::munmap(map, size);
  return hash.final();
}

// Two page-aligned 1 MiB buffers: the reader fills one while this thread hashes the other.
digestBytes overlappedDigest(const std::string& path) {
  constexpr int kSlots = 2;
  bootstrap::scopedFd fd = openImage(path);
  pageBuffer first(kMiB), second(kMiB);
  std::array<pageBuffer*, kSlots> buffers{&first, &second};
  std::array<std::size_t, kSlots> filled{};
  std::counting_semaphore<kSlots> empty(kSlots);
  std::counting_semaphore<kSlots> full(0);
  std::thread reader([&] {
    for (int slot = 0;; slot = (slot + 1) % kSlots) {
      empty.acquire();
      filled[slot] = readSome(fd.fd, buffers[slot]->data, kMiB);
      full.release();
      if (filled[slot] == 0) return;
    }
  });
  sha256 hash;
  for (int slot = 0;; slot = (slot + 1) % kSlots) {
    full.acquire();
    if (filled[slot] == 0) break;
    hash.update(buffers[slot]->data, filled[slot]);
    empty.release();
  }
  reader.join();
  return hash.final();
}

digestBytes streamDigest(const std::string& path, std::int64_t limit) {
  bootstrap::scopedFd fd = openImage(path);
  auto result = bootstrap::sha256Stream(fd.fd, limit, path);
  if (!result) fail(result.error().message);
  return result->SHA;
}

void verifiedOnce(const std::string& jobDirectory) {
  auto result = bootstrap::verified(jobDirectory, bench::kInstalledVersion);
  if (!result) fail(result.error().message);
}

// The steps of verified() one by one, as its first call in a process meets them.
void phases(const std::string& jobDirectory) {
  auto start = clock::now();
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  long long init = nanosSince(start);

  start = clock::now();
  auto manifestBytes = bootstrap::limited(jobDirectory + "/manifest.json", 65536);
  auto signature = bootstrap::limited(jobDirectory + "/manifest.sig", 128);
  if (!manifestBytes || !signature) fail("cannot read the manifest or its signature");
  long long read = nanosSince(start);

  start = clock::now();
  if (!bootstrap::ed25519Verified(bootstrap::kUpdateKeyPem, *manifestBytes, *signature))
    fail("update signature invalid");
  long long verify = nanosSince(start);

  start = clock::now();
  auto decoded = bootstrap::decodeManifest(*manifestBytes);
  if (!decoded || decoded->Artifacts.size() != 1 ||
      !bootstrap::newer(decoded->Version, bench::kInstalledVersion))
    fail("unexpected manifest");
  long long manifest = nanosSince(start);

  start = clock::now();
  streamDigest(jobDirectory + "/update.dmg", decoded->Artifacts[0].Bytes + 1);
  long long digest = nanosSince(start);
  std::printf("init=%lld read=%lld signature=%lld manifest=%lld digest=%lld\n", init, read, verify,
              manifest, digest);
}

std::size_t sizeArgument(int argc, char** argv, int index, std::size_t otherwise) {
  return argc > index ? static_cast<std::size_t>(std::stoull(argv[index])) : otherwise;
}

// Runs one variant; the digest, where the variant yields one, goes to `digest`.
bool runVariant(const std::string& mode, int argc, char** argv, digestBytes& digest) {
  const std::string target = argv[2];
  if (mode == "verified") return verifiedOnce(target), false;
  if (mode == "digest")
    digest = streamDigest(target, std::stoll(argv[3]));
  else if (mode == "plain")
    digest = plainLoop(target, sizeArgument(argc, argv, 3, kMiB), sizeArgument(argc, argv, 4, 0));
  else if (mode == "mmap")
    digest = mappedDigest(target);
  else if (mode == "overlap")
    digest = overlappedDigest(target);
  else
    fail("unknown variant " + mode);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::string(argv[1]) == "digest" && argc < 4)) {
    std::fprintf(stderr, "usage: digest_variant MODE FILE|JOBDIR [ARGUMENTS]\n");
    return 2;
  }
  try {
    const std::string mode = argv[1];
    if (mode == "phases") return phases(argv[2]), 0;
    digestBytes digest{};
    auto start = clock::now();
    bool yielded = runVariant(mode, argc, argv, digest);
    long long took = nanosSince(start);
    std::printf("sha256=%s ns=%lld\n", yielded ? bootstrap::hexDigest(digest).c_str() : "-", took);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "digest_variant: %s\n", e.what());
    return 1;
  }
}
