#include "check/rollout_bucket.h"

#include <string>

#include "verify/image_digest.h"

namespace client {

std::int64_t rolloutBucket(std::string_view installId, std::string_view version) {
  const std::string text = std::string(installId) + ":" + std::string(version);
  // SHA-256 of a short text in memory fails only when the library cannot allocate; every
  // install then lands in the last bucket, which only the full rollout holds.
  auto digest = bootstrap::sha256Of(text);
  if (!digest) return kRolloutBuckets - 1;
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | (*digest)[i];
  return static_cast<std::int64_t>(value % static_cast<std::uint64_t>(kRolloutBuckets));
}

bool insideRollout(std::int64_t bucket, std::int64_t percent) { return bucket < percent * 100; }

}  // namespace client
