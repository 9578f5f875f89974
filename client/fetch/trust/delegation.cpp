/*
 * Decodes and verifies feed key delegations and uses them to decide who signed a feed.
 * verifiedFeedSigner is the main path. delegationInFeed pulls the carried delegation bytes and
 * signature out of the feed, and the feed's signature is tried first with the release key. Failing
 * that, trustedDelegation (signedDelegation, then inForce) must accept the carried delegation, and
 * delegatedKey must turn its feedKey into the key that verifies the feed. decodeDelegation reads a
 * delegation in three steps: parse and repeat check, decodeMembers, then checkForm.
 * delegationNewer compares a trusted delegation's serial and digest with those of one accepted
 * before.
 */
#include "trust/delegation.h"

#include <openssl/evp.h>

#include "feed/feed.h"
#include "feed/utc_time.h"
#include "primitives/hex.h"
#include "primitives/json.h"
#include "primitives/printable.h"
#include "verify/image_digest.h"

namespace client {
namespace {

using bootstrap::failWith;
using bootstrap::jsonValue;
using bootstrap::Status;

// The same bound as the feed's serial: the largest integer every JSON reader keeps exactly.
constexpr std::int64_t kSerialMax = kLargestFeedSerial;
// The length of a raw Ed25519 public key; feedKey holds it as twice this many hex digits, 64.
constexpr std::size_t kRawKeyBytes = 32;

// Every decoding and form error gets this one leading phrase.
std::unexpected<bootstrap::Error> invalid(const std::string& reason) {
  return failWith("feed key delegation invalid: " + reason);
}

// Accepts only 0-9 and a-f, exactly `digits` long. Upper-case hex is refused, so each key or
// signature has a single spelling.
bool lowerHex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Every member, exactly once, each of its type; null is no value here.
Status decodeMembers(const jsonValue& root, delegation& into) {
  if (root.kind != jsonValue::Kind::Object) return failWith("not a JSON object");
  // kCount, the key list passed to jsonExactKeyIndex and kNames must hold the same names in the
  // same order; the switch maps indices 0 to 4 to their members and sends 5 to default.
  constexpr int kCount = 6;
  bool seen[kCount] = {};
  for (const auto& [name, value] : root.members) {
    const int index = bootstrap::jsonExactKeyIndex(
        name, {"product", "role", "feedKey", "delegationSerial", "notBefore", "notAfter"});
    if (index < 0) return failWith("unknown member \"" + bootstrap::printable(name) + "\"");
    if (value.kind == jsonValue::Kind::Null) return failWith(name + " is null");
    // Repeats are already refused by checkNoRepeatedMembers before this runs, so `seen` records
    // only presence.
    seen[index] = true;
    switch (index) {
      case 0:
        RETURN_IF_ERROR(bootstrap::decodeString(value, into.Product));
        break;
      case 1:
        RETURN_IF_ERROR(bootstrap::decodeString(value, into.Role));
        break;
      case 2:
        RETURN_IF_ERROR(bootstrap::decodeString(value, into.FeedKey));
        break;
      case 3:
        RETURN_IF_ERROR(bootstrap::decodeInt64(value, into.Serial));
        break;
      case 4:
        RETURN_IF_ERROR(decodeTime(value, "notBefore", into.NotBefore));
        break;
      default:
        RETURN_IF_ERROR(decodeTime(value, "notAfter", into.NotAfter));
        break;
    }
  }
  // In the same order as the index list, so a missing notAfter reports "no notAfter".
  static const char* const kNames[kCount] = {"product",          "role",      "feedKey",
                                             "delegationSerial", "notBefore", "notAfter"};
  for (int i = 0; i < kCount; ++i)
    if (!seen[i]) return failWith(std::string("no ") + kNames[i]);
  return {};
}

// Runs after decodeMembers, so every field is set; the checks run in order and the first one that
// fails is reported.
Status checkForm(const delegation& d) {
  if (d.Role != kFeedKeyRole)
    return failWith("role \"" + bootstrap::printable(d.Role) + "\" is not \"feed-key\"");
  if (!lowerHex(d.FeedKey, 2 * kRawKeyBytes))
    return failWith("feedKey is not 64 lower-case hexadecimal digits");
  // Refused here, so no delegation naming such a key gets past decodeDelegation.
  if (smallOrderKey(d.FeedKey)) return failWith("feedKey is a key of small order");
  // Example: a serial of 0 reads "delegationSerial 0 is outside 1 to" followed by kSerialMax.
  if (d.Serial < 1 || d.Serial > kSerialMax)
    return failWith("delegationSerial " + std::to_string(d.Serial) + " is outside 1 to " +
                    std::to_string(kSerialMax));
  // Equal times fail too, so a delegation lasts at least one second.
  if (d.NotAfter <= d.NotBefore) return failWith("notAfter is not later than notBefore");
  return {};
}

std::string clockText(std::int64_t now) { return "; this machine's clock reads " + utcText(now); }

// The lifetime is checked before the clock, so an overlong delegation is refused at any time.
// Example: maxLifetimeDays 400 allows NotAfter - NotBefore up to 34,560,000 seconds. Both time
// bounds are inclusive: `now` equal to NotBefore or to NotAfter is in force.
Status inForce(const delegation& d, std::int64_t now, std::int64_t maxLifetimeDays) {
  const std::string span =
      " (in force " + utcText(d.NotBefore) + " to " + utcText(d.NotAfter) + ")";
  if (d.NotAfter - d.NotBefore > maxLifetimeDays * 86400)
    return failWith("feed key delegation lasts longer than " + std::to_string(maxLifetimeDays) +
                    " days" + span);
  if (now < d.NotBefore)
    return failWith("feed key delegation not in force before " + utcText(d.NotBefore) +
                    clockText(now));
  if (now > d.NotAfter)
    return failWith("feed key delegation expired at " + utcText(d.NotAfter) + " (in force from " +
                    utcText(d.NotBefore) + ")" + clockText(now));
  return {};
}

// The hex of the SHA-256 of the delegation's bytes. This is the text kept in
// feedSigner::DelegationSha and compared by delegationNewer.
bootstrap::Result<std::string> sha256Text(std::string_view bytes) {
  auto digest = bootstrap::sha256Of(bytes);
  if (!digest) return std::unexpected(digest.error());
  return bootstrap::hexDigest(*digest);
}

// The delegation the release key signed, for this product; whether it is in force is the
// caller's to ask.
bootstrap::Result<delegation> signedDelegation(std::string_view bytes, std::string_view signature,
                                               const bootstrap::publicKey& releaseKey,
                                               std::string_view product) {
  // The signature is checked over the raw bytes before any parsing, so bytes the release key did
  // not sign are never decoded.
  if (!bootstrap::ed25519VerifiedWith(releaseKey, bytes, signature))
    return failWith("feed key delegation signature invalid");
  auto decoded = decodeDelegation(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  // The product is compared byte for byte.
  if (decoded->Product != product)
    return failWith("feed key delegation is for \"" + bootstrap::printable(decoded->Product) +
                    "\", not \"" + std::string(product) + "\"");
  return decoded;
}

}  // namespace

// The Ed25519 points of small order, by their encodings with the sign bit of the last
// byte left out: the neutral point (y = 1, also written as p + 1), the point of order 2 (y = p -
// 1), those of order 4 (y = 0, also written as p) and of order 8. Under such a key, a signature
// that anyone can make verifies for every message, so a delegation naming one would let
// anyone sign the feed.
bool smallOrderKey(std::string_view hex) {
  static constexpr std::string_view kSmallOrder[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
  };
  // Anything not 64 characters is not a key here; checkForm already requires 64 lower-case digits
  // before calling this.
  if (hex.size() != 64) return false;
  // The last byte without its sign bit: its first digit taken modulo 8.
  std::string masked(hex);
  const int top = masked[62] >= 'a' ? masked[62] - 'a' + 10 : masked[62] - '0';
  // Example: a last byte "ff" becomes "7f", so a key and its copy with the sign bit flipped match
  // the same entry.
  masked[62] = "01234567"[top & 7];
  for (std::string_view encoding : kSmallOrder)
    if (masked == encoding) return true;
  return false;
}

bootstrap::Result<delegation> decodeDelegation(std::string_view bytes) {
  // The size cap is applied before parsing, so oversized input is never parsed.
  if (static_cast<std::int64_t>(bytes.size()) > kDelegationCap)
    return invalid("more than " + std::to_string(kDelegationCap) + " bytes");
  auto parsed = bootstrap::parseJson(bytes);
  if (!parsed) return invalid(parsed.error().message);
  // A repeated member refuses the document before decodeMembers sees it.
  if (auto once = bootstrap::checkNoRepeatedMembers(*parsed); !once)
    return invalid(once.error().message);
  delegation d;
  if (auto members = decodeMembers(*parsed, d); !members) return invalid(members.error().message);
  if (auto form = checkForm(d); !form) return invalid(form.error().message);
  return d;
}

// Members are written in a fixed order with a two-space indent and a final newline, times through
// utcText and strings through jsonString.
std::string delegationText(const delegation& d) {
  std::string out = "{\n";
  out += "  \"product\": " + bootstrap::jsonString(d.Product) + ",\n";
  out += "  \"role\": " + bootstrap::jsonString(d.Role) + ",\n";
  out += "  \"feedKey\": " + bootstrap::jsonString(d.FeedKey) + ",\n";
  out += "  \"delegationSerial\": " + std::to_string(d.Serial) + ",\n";
  out += "  \"notBefore\": " + bootstrap::jsonString(utcText(d.NotBefore)) + ",\n";
  out += "  \"notAfter\": " + bootstrap::jsonString(utcText(d.NotAfter)) + "\n";
  out += "}\n";
  return out;
}

bootstrap::Result<delegation> trustedDelegation(std::string_view bytes, std::string_view signature,
                                                const bootstrap::publicKey& releaseKey,
                                                std::string_view product, std::int64_t now,
                                                std::int64_t maxLifetimeDays) {
  // Signature, product and form are checked first; only then come the lifetime and the clock.
  auto decoded = signedDelegation(bytes, signature, releaseKey, product);
  if (!decoded) return std::unexpected(decoded.error());
  RETURN_IF_ERROR(inForce(*decoded, now, maxLifetimeDays));
  return decoded;
}

bootstrap::Result<bootstrap::publicKey> delegatedKey(const delegation& d) {
  auto raw = bootstrap::hexDecoded(d.FeedKey);
  // checkForm already requires 64 hex digits; this test covers delegations that did not pass
  // through it.
  if (!raw || raw->size() != kRawKeyBytes) return invalid("feedKey is not 32 bytes");
  bootstrap::pkeyPtr key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()), raw->size()));
  // EVP_PKEY_new_raw_public_key returns null when OpenSSL refuses the bytes, and that becomes this
  // error.
  if (!key) return invalid("feedKey is not an Ed25519 public key");
  return bootstrap::publicKey{std::move(key)};
}

bootstrap::Result<std::optional<carriedDelegation>> delegationInFeed(std::string_view feedBytes) {
  const auto refused = [](const std::string& reason) {
    return std::unexpected(bootstrap::makeError("feed invalid: " + reason));
  };
  // Bytes that are no JSON object carry no delegation: the release key did not sign them,
  // and that is the refusal to give ("feed signature invalid"), not what their text breaks.
  auto parsed = bootstrap::parseJson(feedBytes);
  if (!parsed || parsed->kind != jsonValue::Kind::Object) return std::optional<carriedDelegation>();
  // Once the bytes are an object, a repeated member is refused.
  if (auto once = bootstrap::checkNoRepeatedMembers(*parsed); !once)
    return refused(once.error().message);
  std::optional<std::string> text, signatureHex;
  for (const auto& [name, value] : parsed->members) {
    const int index = bootstrap::jsonExactKeyIndex(name, {"delegation", "delegationSignature"});
    // Members other than the two are skipped here.
    if (index < 0) continue;
    if (value.kind != jsonValue::Kind::String) return refused(name + " is not a string");
    (index == 0 ? text : signatureHex) = value.text;
  }
  // Neither member is present: a feed with no delegation, which is not an error.
  if (!text && !signatureHex) return std::optional<carriedDelegation>();
  // Exactly one of the two members is refused.
  if (!text || !signatureHex)
    return refused("a delegation needs both delegation and delegationSignature");
  if (!lowerHex(*signatureHex, 2 * bootstrap::kSignatureBytes))
    return refused("delegationSignature is not 128 lower-case hexadecimal digits");
  auto signature = bootstrap::hexDecoded(*signatureHex);
  // lowerHex has already checked the digits; this covers a failure of hexDecoded itself.
  if (!signature) return refused("delegationSignature is not hexadecimal");
  return std::optional<carriedDelegation>(
      carriedDelegation{std::move(*text), std::move(*signature)});
}

bootstrap::Result<feedSigner> verifiedFeedSigner(std::string_view feedBytes,
                                                 std::string_view signature,
                                                 const bootstrap::publicKey& releaseKey,
                                                 std::string_view product, std::int64_t now,
                                                 std::int64_t maxLifetimeDays) {
  // The format's rules hold for every feed, whoever signed it: a delegation in the release
  // key's own feed states where that feed stands in the order of feeds.
  auto carried = delegationInFeed(feedBytes);
  // A malformed delegation refuses the feed before any signature is tried, whichever key signed
  // it.
  if (!carried) return std::unexpected(carried.error());
  if (bootstrap::ed25519VerifiedWith(releaseKey, feedBytes, signature)) {
    if (!*carried) return feedSigner{{}, {}, true};
    // The release key's feed stands on its own signature: the delegation it carries need
    // not be in force, only the release key's and this product's.
    auto decoded = signedDelegation((*carried)->Bytes, (*carried)->Signature, releaseKey, product);
    if (!decoded) return std::unexpected(decoded.error());
    auto sha = sha256Text((*carried)->Bytes);
    if (!sha) return std::unexpected(sha.error());
    return feedSigner{std::move(*decoded), std::move(*sha), true};
  }
  // Without the release key's signature, only a carried delegation can vouch for the feed.
  if (!*carried) return failWith("feed signature invalid");
  auto trusted = trustedDelegation((*carried)->Bytes, (*carried)->Signature, releaseKey, product,
                                   now, maxLifetimeDays);
  if (!trusted) return std::unexpected(trusted.error());
  auto key = delegatedKey(*trusted);
  if (!key) return std::unexpected(key.error());
  // The same feed bytes and signature are now checked with the key the delegation names.
  if (!bootstrap::ed25519VerifiedWith(*key, feedBytes, signature))
    return failWith("feed signed by a key that no delegation in force names");
  // The digest is of the delegation's bytes, not the feed's.
  auto sha = sha256Text((*carried)->Bytes);
  if (!sha) return std::unexpected(sha.error());
  return feedSigner{std::move(*trusted), std::move(*sha), false};
}

// Example: with an earlier Serial of 4, a serial of 5 gives true; 4 with the same SHA gives false,
// since it is already known; 4 with another SHA is an error, and so is 3.
bootstrap::Result<bool> delegationNewer(const delegation& d, std::string_view sha,
                                        const std::optional<acceptedDelegation>& before) {
  if (!before) return true;
  if (d.Serial < before->Serial)
    return failWith("feed key delegation serial " + std::to_string(d.Serial) + " is lower than " +
                    std::to_string(before->Serial) + ", accepted here before");
  if (d.Serial == before->Serial) {
    if (sha != before->SHA)
      return failWith("feed key delegation serial " + std::to_string(d.Serial) +
                      " differs from the delegation of the same serial accepted here before");
    return false;
  }
  return true;
}

}  // namespace client
