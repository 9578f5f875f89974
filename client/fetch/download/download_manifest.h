// The manifest first: a release's signed manifest fetched, verified and held against the
// offer before any byte of its image is fetched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/http_exchange.h"
#include "transport/retry_policy.h"

namespace client {

// Where one copy of a release lies.
struct downloadSource {
  std::string manifestUrl;
  std::string signatureUrl;
  std::string imageUrl;
};

// What the check offered: the release and its image.
struct offeredRelease {
  std::string version;
  std::int64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
};

struct signedPair {
  std::string manifest;
  std::string signature;
};

// Fetches the manifest and signature of `source` (at most 65536 and 128 bytes), verifies
// them with `keyPem` as the bootstrap does, and requires the signed version, image size
// and SHA-256 to be the offer's. A fetch that fails is retryable; a manifest that does
// not verify or names another release ends the download ("manifest from URL: REASON").
[[nodiscard]] attemptResult manifestAttempt(const httpOptions& options,
                                            const downloadSource& source,
                                            const offeredRelease& offer, std::string_view keyPem,
                                            std::int64_t retryAfterCapMs, signedPair& into);

}  // namespace client
