// The signature verification inside a feed check, alone: the build's key decoded, then the
// Ed25519 signature of the feed's exact bytes verified, as the check does once per feed.
// Prints the median and the 99th percentile in microseconds over many rounds.
//
//   feed_signature FEED SIGNATURE [ROUNDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "build_config.h"
#include "percentile.h"
#include "verify/signature.h"

namespace {

std::string whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FEED SIGNATURE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string feed = whole(argv[1]), signature = whole(argv[2]);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 2000;
  std::vector<double> us;
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto key = bootstrap::decodePublicKey(bootstrap::kUpdateKeyPem);
    bool good = key && bootstrap::ed25519VerifiedWith(*key, feed, signature).has_value();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!good) {
      std::fprintf(stderr, "the feed's signature does not verify with the build's key\n");
      return 1;
    }
  }
  std::printf("feed_bytes=%zu rounds=%d median_us=%.1f p99_us=%.1f\n", feed.size(), rounds,
              percentile(us, 0.5), percentile(us, 0.99));
  return 0;
}
