// The publisher's delegation of the feed's signing to a feed key.
#pragma once

#include <cstdint>
#include <string>

#include "primitives/error.h"

namespace bootstrap {

struct delegateRequest {
  std::string KeyPath;       // the release key's private half
  std::string FeedKeyPath;   // the feed key's public half
  std::string OutPath;       // the delegation; its signature goes to OUT.sig
  std::string PreviousPath;  // the delegation this one follows; empty: OutPath when it exists
  std::string Product;       // empty: this build's product
  std::int64_t Days = 0;     // from now to the delegation's end
};

// The most days a delegation may last, as an install allows by default.
inline constexpr std::int64_t kDelegationMaxDays = 400;

// Writes the delegation of the feed key, in force from now for `Days` days, with the serial
// of the previous delegation plus one (1 without one), and its signature with the release
// key. Refuses a feed key that is the release key itself. Returns the serial written.
[[nodiscard]] Result<std::int64_t> writeDelegation(const delegateRequest& request);

// The raw Ed25519 public key, as 64 lower-case hex digits, of a PEM file holding either
// half of a key pair.
[[nodiscard]] Result<std::string> rawPublicKeyHex(const std::string& path, bool privateHalf);

// The delegation at `path` and its signature at PATH.sig, for a feed signed with the private
// key at `feedKeyPath`: refuses a delegation that does not decode, names another product or
// another key, or ends before `feedExpiresAt`. Returns the two members the feed carries.
struct delegationMembers {
  std::string Text;          // the delegation's exact bytes
  std::string SignatureHex;  // its signature, lower-case hex
};
[[nodiscard]] Result<delegationMembers> delegationForFeed(const std::string& path,
                                                          const std::string& feedKeyPath,
                                                          const std::string& product,
                                                          std::int64_t feedIssuedAt,
                                                          std::int64_t feedExpiresAt);

}  // namespace bootstrap
