// Whether a feed is believed: its signature, its product, its expiry, and its serial against
// the highest this install has accepted.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "feed/feed.h"
#include "primitives/error.h"
#include "trust/delegation.h"
#include "verify/signature.h"

namespace client {

// Verifies the detached Ed25519 signature of the feed's exact bytes with the release key
// `key`, or with the feed key of the delegation the feed carries (verifiedFeedSigner, the
// delegation no longer than `maxDelegationDays`; who signed goes to `signer` when given),
// decodes it ("feed invalid: ..."), and refuses a feed of another product ("feed is for
// PRODUCT, not PRODUCT"), one that lives longer than `maxLifetimeDays` ("feed lifetime from
// TIME to TIME is longer than N days") and one past its expiry at `now` ("feed expired at
// TIME (issued TIME); this machine's clock reads TIME").
[[nodiscard]] bootstrap::Result<feed> trustedFeed(
    std::string_view bytes, std::string_view signature, const bootstrap::publicKey& key,
    std::string_view product, std::int64_t now, int maxLifetimeDays = kDefaultFeedLifetimeDays,
    int maxDelegationDays = kDefaultDelegationLifetimeDays, feedSigner* signer = nullptr);

// Refuses a feed that lives longer than `maxLifetimeDays` from issuedAt to expiresAt ("feed
// lifetime from TIME to TIME is longer than N days").
[[nodiscard]] bootstrap::Status checkFeedLifetime(const feed& f, int maxLifetimeDays);

// Holds the feed against DATA/updates/feed-state.json, the highest serial accepted here and
// the SHA-256 of that feed's bytes, beside the serial and digest of the delegation that feed
// belongs to. Feeds are ordered by (delegation serial, feed serial), whichever key signed
// them: a lower delegation serial is refused (delegationNewer; a feed that carries none
// once one is kept: "feed carries no delegation; feeds of delegation N were accepted here
// before"), a higher one starts the feed serial afresh; under the same delegation a lower
// feed serial is refused, and the same serial with other bytes. Against a state an older
// version kept (no "format" 2), which may hold a release key's feed that carried no
// delegation, only the release key's own feed starts a newer delegation afresh. What is
// believed is recorded (written atomically, mode 0600, never through a link planted at the
// file's or its temporary's name). Calls from several processes take turns, each
// waiting for the lock only until `wait.End` ("EXPIRED waiting for the lock on DIR") or a
// cancel ("check canceled"). The state is read strictly, as the feed is; a kept serial
// above kLargestFeedSerial (no feed could pass it) counts as none.
struct lockWait {
  std::chrono::steady_clock::time_point End = std::chrono::steady_clock::time_point::max();
  const volatile int* Cancel = nullptr;
  std::string Expired = "deadline passed";  // what to say when End has passed
};
[[nodiscard]] bootstrap::Status acceptSerial(const std::string& dataDirectory, const feed& f,
                                             std::string_view bytes, std::int64_t now,
                                             const feedSigner& signer, const lockWait& wait = {});

}  // namespace client
