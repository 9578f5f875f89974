// The rollout bucket: where an install stands in the staged rollout of one release.
#pragma once

#include <cstdint>
#include <string_view>

namespace client {

inline constexpr std::int64_t kRolloutBuckets = 10000;

// The first 8 bytes of SHA-256 of "INSTALL_ID:VERSION", read as a big-endian unsigned
// number, modulo 10000. The same install has another bucket for each version, so the
// same installs are not always the first to get an update.
[[nodiscard]] std::int64_t rolloutBucket(std::string_view installId, std::string_view version);

// True when the bucket falls inside a rollout of `percent` per cent: bucket < percent * 100.
// 0 holds no install, 100 every install.
[[nodiscard]] bool insideRollout(std::int64_t bucket, std::int64_t percent);

}  // namespace client
