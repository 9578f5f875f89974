// A feed key's delegation: the release key's signed statement that another Ed25519 key may
// sign this product's feed for a while. Its decoding, its verification, and the rule that
// holds it against the highest delegation serial accepted here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "primitives/error.h"
#include "verify/signature.h"

namespace client {

// The most of a delegation that is read; a longer one is refused.
inline constexpr std::int64_t kDelegationCap = 4096;
// The longest a delegation may last unless the check's request sets another maximum.
inline constexpr int kDefaultDelegationLifetimeDays = 400;
// The role a delegation grants; the only one there is.
inline constexpr std::string_view kFeedKeyRole = "feed-key";

struct delegation {
  std::string Product;
  std::string Role;
  std::string FeedKey;         // the raw 32-byte Ed25519 key as 64 lower-case hex digits
  std::int64_t Serial = 0;     // 1 to 2^53 - 1, grows with each new delegation
  std::int64_t NotBefore = 0;  // seconds since the epoch
  std::int64_t NotAfter = 0;   // seconds since the epoch
};

// Decodes delegation bytes with the strict reading of this project's signed formats: exact
// member names, a repeated member refuses the document, every member present. Errors read
// "feed key delegation invalid: REASON".
[[nodiscard]] bootstrap::Result<delegation> decodeDelegation(std::string_view bytes);

// The delegation's text as the publisher writes it, one member a line.
[[nodiscard]] std::string delegationText(const delegation& d);

// Verifies the delegation's 64-byte signature with the release key ("feed key delegation
// signature invalid"), decodes it, and refuses one of another product ("feed key delegation
// is for PRODUCT, not PRODUCT"), one not in force at `now` ("feed key delegation not in force
// before TIME; ..." and "feed key delegation expired at TIME; ..."), and one whose lifetime
// is longer than `maxLifetimeDays`.
[[nodiscard]] bootstrap::Result<delegation> trustedDelegation(
    std::string_view bytes, std::string_view signature, const bootstrap::publicKey& releaseKey,
    std::string_view product, std::int64_t now, std::int64_t maxLifetimeDays);

// True when the raw Ed25519 key `hex` (64 lower-case hex digits) is a point of small order.
// Under such a key a signature anyone can make verifies for every message; a delegation
// naming one is refused ("feed key delegation invalid: feedKey is a key of small order").
[[nodiscard]] bool smallOrderKey(std::string_view hex);

// The feed key a delegation names, ready to verify with.
[[nodiscard]] bootstrap::Result<bootstrap::publicKey> delegatedKey(const delegation& d);

// A delegation as a feed carries it: the exact bytes the release key signed and their
// signature.
struct carriedDelegation {
  std::string Bytes;
  std::string Signature;  // 64 raw bytes
};

// The delegation a feed carries in its "delegation" and "delegationSignature" members;
// nothing when it carries none. The feed is read strictly; its signature is not yet known
// to hold, so nothing here trusts it.
[[nodiscard]] bootstrap::Result<std::optional<carriedDelegation>> delegationInFeed(
    std::string_view feedBytes);

// The delegation a feed whose signature verified belongs to: the one it carries, which
// names the feed key that signed it unless the release key did.
struct feedSigner {
  std::optional<delegation> Delegation;  // nothing: a feed before every delegation
  std::string DelegationSha;             // SHA-256 hex of the delegation's bytes
  bool ReleaseKey = false;               // the release key signed the feed itself
};

// The delegation serial a feed belongs to: that of the delegation it carries, 0 for none.
// Feeds are ordered by it first, then by their own serial.
[[nodiscard]] inline std::int64_t delegationSerialOf(const feedSigner& signer) {
  return signer.Delegation ? signer.Delegation->Serial : 0;
}

// Verifies a feed's signature: with the release key itself, or else with the feed key of
// the delegation the feed carries, once that delegation is trusted. A delegation carried
// in the release key's own feed must hold too (both members, the release key's signature,
// this product), though not be in force. A feed without a delegation that the release key
// did not sign: "feed signature invalid"; one whose delegation holds but whose signature is
// not the named key's: "feed signed by a key that no delegation in force names".
[[nodiscard]] bootstrap::Result<feedSigner> verifiedFeedSigner(
    std::string_view feedBytes, std::string_view signature, const bootstrap::publicKey& releaseKey,
    std::string_view product, std::int64_t now, std::int64_t maxLifetimeDays);

// The delegation accepted here before, as the feed state keeps it.
struct acceptedDelegation {
  std::int64_t Serial = 0;
  std::string SHA;
};

// Holds a trusted delegation against the one accepted here before: refuses a lower serial
// ("feed key delegation serial 3 is lower than 4, accepted here before") and the same serial
// with other bytes. True when the delegation is newer and is to be kept.
[[nodiscard]] bootstrap::Result<bool> delegationNewer(
    const delegation& d, std::string_view sha, const std::optional<acceptedDelegation>& before);

}  // namespace client
