/*
 * Makes and checks feed key delegations, which are texts signed with the release key naming a
 * product, a feed key, a serial and a validity period. writeDelegation checks the request and
 * reads both keys as raw 32-byte public keys in hex. It refuses a feed key that is the release
 * key, off the curve or of small order, and takes the serial one above the previous delegation's.
 * It then signs the text, verifies it as an install would, and publishes the text and its .sig.
 * delegationForFeed goes the other way for a feed being published. It reads and verifies a
 * delegation, then checks its product, feed key and period against the feed's times.
 */
#include "delegate_command.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>

#include "build_config.h"
#include "commands.h"
#include "feed/feed.h"
#include "feed/utc_time.h"
#include "primitives/atomic_write.h"
#include "primitives/bounded_read.h"
#include "primitives/hex.h"
#include "primitives/probes.h"
#include "trust/delegation.h"
#include "verify/openssl_ptr.h"

namespace bootstrap {
namespace {

constexpr std::int64_t kKeyFileCap = 16384;

// Returning -1 makes OpenSSL's read of an encrypted key fail instead of asking for a passphrase.
int noPassphrase(char*, int, int, void*) { return -1; }

// Only limited's "file too large" is rewritten, naming the path and cap; every other error passes
// through unchanged.
Result<std::string> readWhole(const std::string& path, std::int64_t cap) {
  auto content = limited(path, cap);
  if (!content && content.error().message == "file too large")
    return failWith(path + ": larger than " + std::to_string(cap) + " bytes");
  if (!content) return std::unexpected(content.error());
  return content;
}

using bnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using bnCtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// True when the 32 raw bytes are the canonical encoding of a point of edwards25519
// (RFC 8032 decoding): y below p, and (y^2 - 1) / (d y^2 + 1) a square, whose root 0 takes
// no sign bit. Under any other key no signature verifies: a delegation naming one is void.
bool curvePoint(const std::string& hex) {
  // The hex must decode to exactly 32 bytes, or it is no point.
  auto raw = hexDecoded(hex);
  if (!raw || raw->size() != 32) return false;
  unsigned char bigEndian[32];
  // The encoding is little-endian. Reversing it gives the big-endian order BN_bin2bn reads, which
  // puts bit 255, the sign of x, in the top bit of bigEndian[0].
  for (std::size_t i = 0; i < 32; ++i) bigEndian[i] = static_cast<unsigned char>((*raw)[31 - i]);
  const bool sign = (bigEndian[0] & 0x80) != 0;
  // The sign bit is cleared, so y is the remaining 255-bit value alone.
  bigEndian[0] &= 0x7f;
  bnCtxPtr ctx(BN_CTX_new(), BN_CTX_free);
  bnPtr p(BN_new(), BN_free), d(BN_new(), BN_free), y(BN_new(), BN_free), u(BN_new(), BN_free),
      v(BN_new(), BN_free), e(BN_new(), BN_free), one(BN_new(), BN_free);
  // Any allocation failure counts as no valid point.
  if (!ctx || !p || !d || !y || !u || !v || !e || !one) return false;
  BN_CTX* c = ctx.get();
  // p = 2^255 - 19, d = -121665 / 121666 mod p, e = (p - 1) / 2.
  if (BN_set_bit(p.get(), 255) != 1 || BN_sub_word(p.get(), 19) != 1 || BN_one(one.get()) != 1 ||
      BN_set_word(d.get(), 121666) != 1 || !BN_mod_inverse(d.get(), d.get(), p.get(), c) ||
      BN_set_word(u.get(), 121665) != 1 || BN_sub(u.get(), p.get(), u.get()) != 1 ||
      BN_mod_mul(d.get(), d.get(), u.get(), p.get(), c) != 1 || BN_rshift1(e.get(), p.get()) != 1 ||
      !BN_bin2bn(bigEndian, 32, y.get()))
    return false;
  // Non-canonical encodings with y at or above p are refused; for example, y = p + 1 fits in 255
  // bits and would otherwise decode as y = 1.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // w = u / v with u = y^2 - 1, v = d y^2 + 1; a square exactly when w^e is 0 or 1.
  if (BN_mod_sqr(u.get(), y.get(), p.get(), c) != 1 ||
      BN_mod_mul(v.get(), u.get(), d.get(), p.get(), c) != 1 ||
      BN_mod_add(v.get(), v.get(), one.get(), p.get(), c) != 1 ||
      BN_mod_sub(u.get(), u.get(), one.get(), p.get(), c) != 1)
    return false;
  // u = y^2 - 1 is zero only for y = 1 or y = p - 1, where x is 0. A set sign bit would then ask
  // for a negative zero, which the canonical decoding refuses.
  if (BN_is_zero(u.get())) return !sign;
  // This is Euler's criterion: w^((p-1)/2) is 1 for a nonzero square and p - 1 otherwise. An
  // inverse that fails, as for v equal to 0, also refuses the point.
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), c) ||
      BN_mod_mul(u.get(), u.get(), v.get(), p.get(), c) != 1 ||
      BN_mod_exp(u.get(), u.get(), e.get(), p.get(), c) != 1)
    return false;
  return BN_is_one(u.get()) == 1;
}

// With mustExist false, an absent file starts the serial at 0. A file that is present but does not
// decode is an error, never serial 0.
Result<std::int64_t> previousSerial(const std::string& path, bool mustExist) {
  if (!mustExist && absent(path)) return 0;
  auto bytes = readWhole(path, client::kDelegationCap);
  if (!bytes) return std::unexpected(bytes.error());
  auto decoded = client::decodeDelegation(*bytes);
  if (!decoded) return std::unexpected(wrapError(path + ": ", decoded.error()));
  return decoded->Serial;
}

}  // namespace

// Either half's file gives the public key, since for a private key OpenSSL yields the 32 raw
// public bytes; this lets the signing key file be compared with the installed public key.
Result<std::string> rawPublicKeyHex(const std::string& path, bool privateHalf) {
  auto text = readWhole(path, kKeyFileCap);
  if (!text) return std::unexpected(text.error());
  if (text->size() > INT_MAX) return failWith(path + ": too large");
  bioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  if (!bio) return failWith("allocating a buffer failed in OpenSSL");
  pkeyPtr key(privateHalf ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr)
                          : PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, nullptr));
  const char* form = privateHalf ? "private" : "public";
  if (!key) return failWith(path + ": no unencrypted " + std::string(form) + " key in PEM form");
  if (EVP_PKEY_is_a(key.get(), "ED25519") != 1)
    return failWith(path + ": not an Ed25519 " + std::string(form) + " key");
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &size) != 1 || size != sizeof raw)
    return failWith(path + ": not an Ed25519 " + std::string(form) + " key");
  return hexEncoded(raw);
}

Result<releaseKeyFacts> installedReleaseKey(std::string_view pem) {
  // An empty pem stands for the key built in as kUpdateKeyPem.
  auto key = decodePublicKey(pem.empty() ? std::string_view(kUpdateKeyPem) : pem);
  if (!key) return std::unexpected(key.error());
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  // decodePublicKey accepts any key type, so the Ed25519 type and the 32-byte raw length are
  // checked here.
  if (EVP_PKEY_is_a(key->key.get(), "ED25519") != 1 ||
      EVP_PKEY_get_raw_public_key(key->key.get(), raw, &size) != 1 || size != sizeof raw)
    return failWith("the release key is not an Ed25519 public key");
  return releaseKeyFacts{std::move(*key), hexEncoded(raw)};
}

Result<std::int64_t> writeDelegation(const delegateRequest& request) {
  // Days run from 1 to kDelegationMaxDays inclusive, the same maximum later passed to
  // trustedDelegation.
  if (request.Days < 1 || request.Days > kDelegationMaxDays)
    return failWith("--days must be 1 to " + std::to_string(kDelegationMaxDays));
  auto installed = installedReleaseKey(request.ReleaseKeyPem);
  if (!installed) return std::unexpected(installed.error());
  auto feedKey = rawPublicKeyHex(request.FeedKeyPath, false);
  if (!feedKey) return std::unexpected(feedKey.error());
  auto releaseKey = rawPublicKeyHex(request.KeyPath, true);
  if (!releaseKey) return std::unexpected(releaseKey.error());
  // Installs believe only the release key they hold: a delegation signed by another key
  // would be refused by every one of them.
  if (*releaseKey != installed->Hex)
    return failWith(request.KeyPath + ": not the release key that installs hold");
  // The feed key would then be as powerful as the release key: nothing would be gained.
  if (*feedKey == *releaseKey)
    return failWith(request.FeedKeyPath + ": the feed key is the release key itself");
  if (!curvePoint(*feedKey))
    return failWith(request.FeedKeyPath + ": the feed key is no valid Ed25519 point");
  if (client::smallOrderKey(*feedKey))
    return failWith(request.FeedKeyPath + ": the feed key is a key of small order");
  // A named previous file must exist; otherwise the output path is read if present. For example,
  // an existing file at OutPath with serial 4 gives the new delegation serial 5.
  const bool named = !request.PreviousPath.empty();
  auto previous = previousSerial(named ? request.PreviousPath : request.OutPath, named);
  if (!previous) return std::unexpected(previous.error());

  client::delegation d;
  d.Product = request.Product.empty() ? std::string(kBundleIdentifier) : request.Product;
  d.Role = client::kFeedKeyRole;
  d.FeedKey = *feedKey;
  d.Serial = *previous + 1;
  // Validity starts now and lasts whole days: Days 30 gives NotAfter = NotBefore + 2592000.
  d.NotBefore = client::nowSeconds();
  d.NotAfter = d.NotBefore + request.Days * 86400;
  const std::string text = client::delegationText(d);
  // The signature covers exactly the text that is written, so the .sig matches the published
  // bytes.
  auto signature = signatureOf(request.KeyPath, text);
  if (!signature) return std::unexpected(signature.error());
  // What is written is what an install will believe.
  if (auto back = client::trustedDelegation(text, *signature, installed->Key, d.Product,
                                            d.NotBefore, kDelegationMaxDays);
      !back)
    return std::unexpected(back.error());

  // Served with the feed's files (CI copies them), so with their mode.
  RETURN_IF_ERROR(publishFile(request.OutPath, text));
  // The signature goes to OutPath with .sig appended, the same name delegationForFeed reads it
  // from.
  RETURN_IF_ERROR(publishFile(request.OutPath + ".sig", *signature));
  return d.Serial;
}

Result<delegationMembers> delegationForFeed(const delegationUse& use) {
  const std::string& path = use.Path;
  // Each file has its own cap, and the signature is read under the feed signature cap.
  auto bytes = readWhole(path, client::kDelegationCap);
  if (!bytes) return std::unexpected(bytes.error());
  auto signature = readWhole(path + ".sig", client::kFeedSignatureCap);
  if (!signature) return std::unexpected(signature.error());
  // The length is checked before verifying, so a file of the wrong size gets its own message.
  if (signature->size() != kSignatureBytes)
    return failWith(path + ".sig: not a signature of " + std::to_string(kSignatureBytes) +
                    " bytes");
  // The bytes are verified against the installed release key before they are decoded.
  if (!ed25519VerifiedWith(use.ReleaseKey->Key, *bytes, *signature))
    return failWith(path + ": feed key delegation signature invalid: " + path +
                    ".sig is no signature of the release key that installs hold");
  auto d = client::decodeDelegation(*bytes);
  if (!d) return std::unexpected(wrapError(path + ": ", d.error()));
  if (d->Product != use.Product)
    return failWith(path + ": the delegation is for \"" + d->Product + "\", not \"" + use.Product +
                    "\"");
  // The raw signature is carried on as hex text in the returned members.
  const std::span<const unsigned char> raw(
      reinterpret_cast<const unsigned char*>(signature->data()), signature->size());
  delegationMembers members{*bytes, hexEncoded(raw), d->Serial, d->NotAfter};
  // An empty FeedKeyHex skips the key comparison.
  if (!use.FeedKeyHex.empty() && use.FeedKeyHex != d->FeedKey)
    return failWith(path + ": the delegation names another key than " + use.FeedKeyPath);
  // Without InForce, only the signature, product and key are checked, and the times are left out.
  if (!use.InForce) return members;
  // NotAfter is exclusive and NotBefore inclusive: a feed issued exactly at NotAfter is refused,
  // while one issued at NotBefore passes.
  if (use.FeedIssuedAt >= d->NotAfter)
    return failWith(path + ": the delegation ended at " + client::utcText(d->NotAfter) +
                    "; make a new delegation");
  if (use.FeedIssuedAt < d->NotBefore)
    return failWith(path + ": the delegation is not in force before " +
                    client::utcText(d->NotBefore));
  // Installs refuse the feed once its delegation has ended.
  if (use.FeedExpiresAt != 0 && use.FeedExpiresAt > d->NotAfter)
    return failWith(path + ": the delegation ends at " + client::utcText(d->NotAfter) +
                    ", before this feed expires at " + client::utcText(use.FeedExpiresAt) +
                    "; make a new delegation");
  return members;
}

}  // namespace bootstrap
