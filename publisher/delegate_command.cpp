#include "delegate_command.h"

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

int noPassphrase(char*, int, int, void*) { return -1; }

Result<std::string> readWhole(const std::string& path, std::int64_t cap) {
  auto content = limited(path, cap);
  if (!content && content.error().message == "file too large")
    return failWith(path + ": larger than " + std::to_string(cap) + " bytes");
  if (!content) return std::unexpected(content.error());
  return content;
}

Result<std::int64_t> previousSerial(const std::string& path, bool mustExist) {
  if (!mustExist && absent(path)) return 0;
  auto bytes = readWhole(path, client::kDelegationCap);
  if (!bytes) return std::unexpected(bytes.error());
  auto decoded = client::decodeDelegation(*bytes);
  if (!decoded) return std::unexpected(wrapError(path + ": ", decoded.error()));
  return decoded->Serial;
}

}  // namespace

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

Result<std::int64_t> writeDelegation(const delegateRequest& request) {
  if (request.Days < 1 || request.Days > kDelegationMaxDays)
    return failWith("--days must be 1 to " + std::to_string(kDelegationMaxDays));
  auto feedKey = rawPublicKeyHex(request.FeedKeyPath, false);
  if (!feedKey) return std::unexpected(feedKey.error());
  auto releaseKey = rawPublicKeyHex(request.KeyPath, true);
  if (!releaseKey) return std::unexpected(releaseKey.error());
  // The feed key would then be as powerful as the release key: nothing would be gained.
  if (*feedKey == *releaseKey)
    return failWith(request.FeedKeyPath + ": the feed key is the release key itself");
  if (client::smallOrderKey(*feedKey))
    return failWith(request.FeedKeyPath + ": the feed key is a key of small order");
  const bool named = !request.PreviousPath.empty();
  auto previous = previousSerial(named ? request.PreviousPath : request.OutPath, named);
  if (!previous) return std::unexpected(previous.error());

  client::delegation d;
  d.Product = request.Product.empty() ? std::string(kBundleIdentifier) : request.Product;
  d.Role = client::kFeedKeyRole;
  d.FeedKey = *feedKey;
  d.Serial = *previous + 1;
  d.NotBefore = client::nowSeconds();
  d.NotAfter = d.NotBefore + request.Days * 86400;
  const std::string text = client::delegationText(d);
  // What is written is what an install will read.
  if (auto back = client::decodeDelegation(text); !back) return std::unexpected(back.error());

  RETURN_IF_ERROR(atomic(request.OutPath, text));
  RETURN_IF_ERROR(
      signFile(request.KeyPath, request.OutPath, request.OutPath + ".sig", client::kDelegationCap));
  return d.Serial;
}

Result<delegationMembers> delegationForFeed(const std::string& path, const std::string& feedKeyPath,
                                            const std::string& product, std::int64_t feedIssuedAt,
                                            std::int64_t feedExpiresAt) {
  auto bytes = readWhole(path, client::kDelegationCap);
  if (!bytes) return std::unexpected(bytes.error());
  auto signature = readWhole(path + ".sig", client::kFeedSignatureCap);
  if (!signature) return std::unexpected(signature.error());
  if (signature->size() != kSignatureBytes)
    return failWith(path + ".sig: not a signature of " + std::to_string(kSignatureBytes) +
                    " bytes");
  auto d = client::decodeDelegation(*bytes);
  if (!d) return std::unexpected(wrapError(path + ": ", d.error()));
  if (d->Product != product)
    return failWith(path + ": the delegation is for \"" + d->Product + "\", not \"" + product +
                    "\"");
  auto feedKey = rawPublicKeyHex(feedKeyPath, true);
  if (!feedKey) return std::unexpected(feedKey.error());
  if (*feedKey != d->FeedKey)
    return failWith(path + ": the delegation names another key than " + feedKeyPath);
  if (feedIssuedAt < d->NotBefore)
    return failWith(path + ": the delegation is not in force before " +
                    client::utcText(d->NotBefore));
  // Installs refuse the feed once its delegation has ended.
  if (feedExpiresAt > d->NotAfter)
    return failWith(path + ": the delegation ends at " + client::utcText(d->NotAfter) +
                    ", before this feed expires at " + client::utcText(feedExpiresAt) +
                    "; make a new delegation");
  const std::span<const unsigned char> raw(
      reinterpret_cast<const unsigned char*>(signature->data()), signature->size());
  return delegationMembers{*bytes, hexEncoded(raw)};
}

}  // namespace bootstrap
