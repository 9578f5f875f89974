// The publisher's delegation of the feed's signing to a feed key.
#pragma once

#include <cstdint>
#include <string>

#include "primitives/error.h"
#include "verify/signature.h"

namespace bootstrap {

struct delegateRequest {
  std::string KeyPath;        // the release key's private half
  std::string FeedKeyPath;    // the feed key's public half
  std::string OutPath;        // the delegation; its signature goes to OUT.sig
  std::string PreviousPath;   // the delegation this one follows; empty: OutPath when it exists
  std::string Product;        // empty: this build's product
  std::int64_t Days = 0;      // from now to the delegation's end
  std::string ReleaseKeyPem;  // the public key installs hold; empty: the one built in
};

// The most days a delegation may last, as an install allows by default.
inline constexpr std::int64_t kDelegationMaxDays = 400;

// Writes the delegation of the feed key, in force from now for `Days` days, with the serial
// of the previous delegation plus one (1 without one), and its signature with the release
// key, both with the mode of served files. Before it writes anything it refuses what an
// install would: a key at `KeyPath` that is not the release key installs hold, a feed key
// that is no valid Ed25519 point or one of small order, the release key itself as the feed
// key, and a delegation whose signature does not verify as an install verifies it. Returns
// the serial written.
[[nodiscard]] Result<std::int64_t> writeDelegation(const delegateRequest& request);

// The raw Ed25519 public key, as 64 lower-case hex digits, of a PEM file holding either
// half of a key pair.
[[nodiscard]] Result<std::string> rawPublicKeyHex(const std::string& path, bool privateHalf);

// The release key that installs hold: `pem`, or the key this tool is built with when empty.
struct releaseKeyFacts {
  publicKey Key;
  std::string Hex;  // its raw public key, 64 lower-case hex digits
};
[[nodiscard]] Result<releaseKeyFacts> installedReleaseKey(std::string_view pem);

// The members a feed carries for its delegation.
struct delegationMembers {
  std::string Text;          // the delegation's exact bytes
  std::string SignatureHex;  // its signature, lower-case hex
  std::int64_t Serial = 0;
  std::int64_t NotAfter = 0;  // the delegation's end
};

// The delegation at `path` and its signature at PATH.sig, checked as an install checks the
// delegation a feed carries: refuses one whose signature does not verify under the release
// key, that does not decode or names another product; with `FeedKeyHex`, one that names
// another key; with `InForce` (a feed a feed key signs), one not yet in force at
// `FeedIssuedAt` or that ends before `FeedExpiresAt` (when not 0).
struct delegationUse {
  std::string Path;
  std::string Product;
  const releaseKeyFacts* ReleaseKey = nullptr;
  std::string FeedKeyHex;   // empty: not known here
  std::string FeedKeyPath;  // for messages
  bool InForce = false;
  std::int64_t FeedIssuedAt = 0;
  std::int64_t FeedExpiresAt = 0;
};
[[nodiscard]] Result<delegationMembers> delegationForFeed(const delegationUse& use);

}  // namespace bootstrap
