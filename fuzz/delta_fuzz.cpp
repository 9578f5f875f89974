// Feeds arbitrary bytes as a patch against a small base. Every input must end in an error
// or in exactly the bytes of the signed size, with a digest of those very bytes; the output
// buffer is exactly the signed size, so a write past it is caught by AddressSanitizer.
// The seed patch rebuilds the signed result, so the fuzzer starts from a valid frame.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "delta/delta_apply.h"
#include "verify/image_digest.h"

namespace {

constexpr std::size_t kBaseBytes = 65536;

// The base and the signed result; the seed (fuzz/corpus/delta_fuzz/seed) is what
// `zstd --patch-from=BASE RESULT` makes of them.
std::vector<unsigned char> baseBytes() {
  std::vector<unsigned char> base(kBaseBytes);
  for (std::size_t i = 0; i < base.size(); ++i)
    base[i] = static_cast<unsigned char>((i * 131 + (i >> 9)) & 0xff);
  return base;
}

std::vector<unsigned char> signedBytes() {
  std::vector<unsigned char> result = baseBytes();
  for (std::size_t i = 1000; i < 1100; ++i) result[i] = 'A';
  for (std::size_t i = 30000; i < 30050; ++i) result[i] = static_cast<unsigned char>(i & 0x7f);
  return result;
}

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "delta_fuzz: invariant failed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<unsigned char> base = baseBytes();
  static const std::vector<unsigned char> expected = signedBytes();
  // Read in pieces of varying length, as a file read would deliver them.
  std::size_t at = 0;
  const client::patchReader reader = [&](unsigned char* into,
                                         std::size_t room) -> bootstrap::Result<std::size_t> {
    std::size_t take = std::min(room, size - at);
    if (take > 1 && (at % 7) == 3) take /= 2;
    std::memcpy(into, data + at, take);
    at += take;
    return take;
  };
  auto out = std::make_unique<unsigned char[]>(expected.size());
  auto digest = client::patchDecoded(base.data(), base.size(), reader, out.get(), expected.size());
  if (!digest) {
    check(digest.error().message.starts_with("delta: "), "errors name the patch");
    return 0;
  }
  check(digest->Bytes == static_cast<std::int64_t>(expected.size()), "exactly the signed size");
  auto again = bootstrap::sha256Of(
      std::string_view(reinterpret_cast<const char*>(out.get()), expected.size()));
  check(again && *again == digest->SHA, "the digest is of the bytes written");
  return 0;
}
