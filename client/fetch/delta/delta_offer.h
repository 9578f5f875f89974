// A patch the feed lists for a release: what the download request carries of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace client {

// By default a patch is taken only when it is under half the image.
inline constexpr int kDeltaDefaultPercent = 50;

struct deltaOffer {
  std::string from;               // the version whose image it applies to (the installed one)
  std::int64_t bytes = 0;         // its size and SHA-256, as the signed feed lists them
  std::string sha256;             // lower-case hexadecimal
  std::vector<std::string> urls;  // one per download source, in order; "" where none
  int maxPercent = kDeltaDefaultPercent;  // used when bytes * 100 < image size * maxPercent
};

}  // namespace client
