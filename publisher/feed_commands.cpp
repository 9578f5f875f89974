#include "feed_commands.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "build_config.h"
#include "check/release_choice.h"
#include "commands.h"
#include "delegate_command.h"
#include "feed/feed.h"
#include "feed/feed_url.h"
#include "feed/utc_time.h"
#include "primitives/atomic_write.h"
#include "primitives/bounded_read.h"
#include "primitives/hex.h"
#include "primitives/json.h"
#include "primitives/paths.h"
#include "primitives/printable.h"
#include "primitives/probes.h"
#include "releases_file.h"
#include "trust/delegation.h"
#include "trust/feed_trust.h"
#include "verify/manifest.h"
#include "verify/signature.h"
#include "verify/verified.h"
#include "verify/version.h"

namespace bootstrap {
namespace {

using client::feed;
using client::release;

constexpr std::int64_t kReleasesCap = 1048576;

Result<std::string> readWhole(const std::string& path, std::int64_t cap) {
  auto content = limited(path, cap);
  if (!content && content.error().message == "file too large")
    return failWith(path + ": larger than " + std::to_string(cap) + " bytes");
  return content;
}

// The feed as text, one member a line, so that two feeds compare well in a diff.
std::string feedText(const feed& f, const std::optional<delegationMembers>& carried) {
  std::string out = "{\n";
  out += "  \"product\": " + jsonString(f.Product) + ",\n";
  out += "  \"serial\": " + std::to_string(f.Serial) + ",\n";
  out += "  \"issuedAt\": " + jsonString(client::utcText(f.IssuedAt)) + ",\n";
  out += "  \"expiresAt\": " + jsonString(client::utcText(f.ExpiresAt)) + ",\n";
  if (carried) {
    out += "  \"delegation\": " + jsonString(carried->Text) + ",\n";
    out += "  \"delegationSignature\": " + jsonString(carried->SignatureHex) + ",\n";
  }
  out += "  \"releases\": [";
  for (std::size_t i = 0; i < f.Releases.size(); ++i) {
    const release& r = f.Releases[i];
    out += i == 0 ? "\n" : ",\n";
    out += "    {\n";
    out += "      \"version\": " + jsonString(r.Version) + ",\n";
    out += "      \"channel\": " + jsonString(r.Channel) + ",\n";
    out += "      \"minimumOs\": " + jsonString(r.MinimumOs) + ",\n";
    out += "      \"manifestUrl\": " + jsonString(r.ManifestUrl) + ",\n";
    out += "      \"signatureUrl\": " + jsonString(r.SignatureUrl) + ",\n";
    out += "      \"imageUrl\": " + jsonString(r.ImageUrl) + ",\n";
    out += "      \"imageBytes\": " + std::to_string(r.ImageBytes) + ",\n";
    out += "      \"imageSha256\": " + jsonString(r.ImageSha256) + ",\n";
    out += "      \"rollout\": " + std::to_string(r.Rollout) + ",\n";
    out += "      \"critical\": " + std::string(r.Critical ? "true" : "false") + ",\n";
    out += "      \"pulled\": " + std::string(r.Pulled ? "true" : "false") + ",\n";
    out += "      \"notesUrl\": " + jsonString(r.NotesUrl);
    // Patches to this release, when the publisher made any; older feeds are unchanged.
    for (std::size_t d = 0; d < r.Deltas.size(); ++d) {
      const client::delta& p = r.Deltas[d];
      out += d == 0 ? ",\n      \"deltas\": [\n" : ",\n";
      out += "        {\"from\": " + jsonString(p.From) + ", \"url\": " + jsonString(p.Url) +
             ", \"bytes\": " + std::to_string(p.Bytes) + ", \"sha256\": " + jsonString(p.Sha256) +
             "}";
    }
    out += r.Deltas.empty() ? "\n" : "\n      ]\n";
    out += "    }";
  }
  out += f.Releases.empty() ? "]\n" : "\n  ]\n";
  return out + "}\n";
}

// Takes the image's size and digest for this build's architecture from a manifest file.
Status fillFromManifest(release& r, const std::string& manifestPath) {
  const std::string which = "release " + r.Version + ": ";
  auto bytes = readWhole(manifestPath, protocol::kManifestCap);
  if (!bytes) return std::unexpected(bytes.error());
  auto decoded = decodeManifest(*bytes);
  if (!decoded) return std::unexpected(wrapError(which + manifestPath + ": ", decoded.error()));
  if (decoded->Version != r.Version)
    return failWith(which + manifestPath + " is the manifest of version " + decoded->Version);
  const artifact* found = nullptr;
  for (const artifact& a : decoded->Artifacts) {
    if (a.Arch != kArchitectureTag) continue;
    if (found != nullptr)
      return failWith(which + manifestPath + " lists two images for " +
                      std::string(kArchitectureTag));
    found = &a;
  }
  if (found == nullptr)
    return failWith(which + manifestPath + " lists no image for " + std::string(kArchitectureTag));
  if ((r.ImageBytes != 0 && r.ImageBytes != found->Bytes) ||
      (!r.ImageSha256.empty() && r.ImageSha256 != found->SHA))
    return failWith(which + "imageBytes and imageSha256 differ from " + manifestPath);
  r.ImageBytes = found->Bytes;
  r.ImageSha256 = found->SHA;
  return {};
}

}  // namespace

Result<std::vector<release>> readReleases(const std::string& path) {
  auto bytes = readWhole(path, kReleasesCap);
  if (!bytes) return std::unexpected(bytes.error());
  const auto invalid = [&](const Error& cause) {
    return std::unexpected(wrapError(path + ": ", cause));
  };
  auto parsed = parseJson(*bytes);
  if (!parsed) return invalid(parsed.error());
  // Read as the feed is read, so that what is published is what was meant.
  if (auto once = checkNoRepeatedMembers(*parsed); !once) return invalid(once.error());
  auto members = decodeObject(*parsed);
  if (!members) return invalid(members.error());
  // A name the feed does not know was meant as one it does ("Pulled", "releaſes"): the
  // release would be signed as though it were absent.
  const auto unknown = [&](const std::string& where, const std::string& name) {
    return invalid(makeError(where + "unknown member \"" + printable(name) + "\""));
  };
  std::vector<release> releases;
  bool listed = false;
  for (const auto& [name, value] : *members) {
    if (jsonExactKeyIndex(name, {"releases"}) != 0) return unknown("", name);
    listed = true;
    auto items = decodeArray(value);
    if (!items) return invalid(items.error());
    releases.assign(items->size(), release{});
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (auto d = client::decodeRelease((*items)[i], releases[i]); !d) return invalid(d.error());
      std::string manifestFile;
      auto fields = decodeObject((*items)[i]);
      for (const auto& [field, member] : *fields) {
        switch (jsonExactKeyIndex(
            field, {"manifestFile", "version", "channel", "minimumOs", "manifestUrl",
                    "signatureUrl", "imageUrl", "imageBytes", "imageSha256", "rollout", "critical",
                    "pulled", "notesUrl", "deltas"})) {
          case 0:
            if (auto d = decodeString(member, manifestFile); !d) return invalid(d.error());
            break;
          case -1:
            return unknown("release " + std::to_string(i + 1) + ": ", field);
          default:
            break;
        }
      }
      if (!validVersion(releases[i].Version))
        return failWith("release \"" + printable(releases[i].Version) +
                        "\": not MAJOR.MINOR.PATCH");
      if (!manifestFile.empty()) {
        if (!manifestFile.starts_with('/')) manifestFile = joinPath({dirPart(path), manifestFile});
        RETURN_IF_ERROR(fillFromManifest(releases[i], manifestFile));
      }
      RETURN_IF_ERROR(fillPatchFiles((*items)[i], releases[i], path));
    }
  }
  if (!listed) return invalid(makeError("no member \"releases\""));
  std::set<std::pair<std::string, std::string>> seen;
  for (const release& r : releases) {
    if (r.Channel.empty()) return failWith("release " + r.Version + ": no channel");
    if (!seen.insert({r.Channel, r.Version}).second)
      return failWith("release " + r.Version + " listed twice on channel " + printable(r.Channel));
    RETURN_IF_ERROR(client::checkRelease(r));
    RETURN_IF_ERROR(client::checkReleaseUrls(r));
  }
  return releases;
}

namespace {

// The previous feed: its serial (0 when there is none) and the delegation it carries.
struct previousFeed {
  std::int64_t Serial = 0;
  std::optional<client::carriedDelegation> Carried;
  std::int64_t DelegationSerial = 0;
  std::string DelegationProduct;
};

Result<previousFeed> readPrevious(const std::string& path, bool mustExist) {
  if (!mustExist && absent(path)) return previousFeed{};
  auto bytes = readWhole(path, client::kFeedCap);
  if (!bytes) return std::unexpected(bytes.error());
  auto decoded = client::decodeFeed(*bytes);
  if (!decoded) return std::unexpected(wrapError(path + ": ", decoded.error()));
  auto carried = client::delegationInFeed(*bytes);
  if (!carried) return std::unexpected(wrapError(path + ": ", carried.error()));
  previousFeed previous{decoded->Serial, std::move(*carried), 0, ""};
  if (previous.Carried) {
    auto d = client::decodeDelegation(previous.Carried->Bytes);
    if (!d) return std::unexpected(wrapError(path + ": ", d.error()));
    previous.DelegationSerial = d->Serial;
    previous.DelegationProduct = d->Product;
  }
  return previous;
}

// Who signs the feed: the release key installs hold, a feed key (which needs a delegation
// naming it), or nobody here (--unsigned).
struct feedSigning {
  releaseKeyFacts ReleaseKey;
  std::string FeedKeyHex;  // empty: the release key, or unsigned
};

Result<feedSigning> signingFor(const feedRequest& request) {
  auto installed = installedReleaseKey(request.ReleaseKeyPem);
  if (!installed) return std::unexpected(installed.error());
  feedSigning signing{std::move(*installed), ""};
  if (request.KeyPath.empty()) return signing;
  auto key = rawPublicKeyHex(request.KeyPath, true);
  if (!key) return std::unexpected(key.error());
  if (*key == signing.ReleaseKey.Hex) return signing;
  if (request.DelegationPath.empty())
    return failWith(request.KeyPath +
                    ": not the release key that installs hold; a feed key signs only with "
                    "--delegation");
  signing.FeedKeyHex = *key;
  return signing;
}

// The delegation the feed carries: the one given, or else the previous feed's, so that
// every feed states the delegation it belongs to. It may not come before the previous
// feed's: installs that took that one would refuse this feed. A feed key's feed written
// without --days ends with its delegation when that ends sooner, so that a delegation near
// its end (or a short one) still serves until a renewed one replaces it.
Result<std::optional<delegationMembers>> carriedBy(const feedRequest& request,
                                                   const feedSigning& signing,
                                                   const previousFeed& previous, feed& f) {
  std::optional<delegationMembers> carried;
  const std::string& path = request.DelegationPath;
  if (!path.empty()) {
    // A feed key signs it, here or (unsigned) elsewhere: installs hold it to the delegation's
    // time.
    const bool inForce = !signing.FeedKeyHex.empty() || request.KeyPath.empty();
    const bool endWith = !request.Days && inForce;
    auto members =
        delegationForFeed({path, f.Product, &signing.ReleaseKey, signing.FeedKeyHex,
                           request.KeyPath, inForce, f.IssuedAt, endWith ? 0 : f.ExpiresAt});
    if (!members) return std::unexpected(members.error());
    if (endWith) f.ExpiresAt = std::min(f.ExpiresAt, members->NotAfter);
    carried = std::move(*members);
  } else if (previous.Carried) {
    // Whoever signs the feed, here or elsewhere, installs hold the delegation it carries to
    // their release key and product: one they would refuse (a feed's from before a rotation
    // of the release key, another product's) is not carried on.
    const std::string& from = request.PreviousPath.empty() ? request.OutPath : request.PreviousPath;
    if (!ed25519VerifiedWith(signing.ReleaseKey.Key, previous.Carried->Bytes,
                             previous.Carried->Signature))
      return failWith(from +
                      ": feed key delegation signature invalid: the delegation it carries is no "
                      "delegation of the release key that installs hold; give --delegation");
    if (previous.DelegationProduct != f.Product)
      return failWith(from + ": the delegation it carries is for \"" +
                      printable(previous.DelegationProduct) + "\", not \"" + f.Product +
                      "\"; give --delegation");
    const std::span<const unsigned char> raw(
        reinterpret_cast<const unsigned char*>(previous.Carried->Signature.data()),
        previous.Carried->Signature.size());
    carried =
        delegationMembers{previous.Carried->Bytes, hexEncoded(raw), previous.DelegationSerial, 0};
  }
  if (!carried) return carried;
  if (carried->Serial < previous.DelegationSerial)
    return failWith(path + ": delegation serial " + std::to_string(carried->Serial) +
                    " is lower than " + std::to_string(previous.DelegationSerial) +
                    ", that of the previous feed; installs that took it would refuse this feed");
  if (carried->Serial == previous.DelegationSerial && carried->Text != previous.Carried->Bytes)
    return failWith(path + ": delegation serial " + std::to_string(carried->Serial) +
                    " differs from the delegation of the same serial in the previous feed");
  return carried;
}

// The feed's signature, once it verifies as an install verifies it.
Result<std::string> installableSignature(const feedRequest& request, const feedSigning& signing,
                                         const std::string& text, const feed& f) {
  auto signature = signatureOf(request.KeyPath, text);
  if (!signature) return std::unexpected(signature.error());
  auto believed =
      client::trustedFeed(text, *signature, signing.ReleaseKey.Key, f.Product, f.IssuedAt);
  if (!believed)
    return std::unexpected(wrapError("an install would refuse this feed: ", believed.error()));
  return signature;
}

}  // namespace

Result<std::int64_t> writeFeed(const feedRequest& request) {
  const std::int64_t days = request.Days.value_or(kDefaultFeedDays);
  if (days < 1 || days > client::kDefaultFeedLifetimeDays)
    return failWith("--days must be 1 to " + std::to_string(client::kDefaultFeedLifetimeDays) +
                    ", the longest lifetime an install accepts");
  auto releases = readReleases(request.ReleasesPath);
  if (!releases) return std::unexpected(releases.error());
  const bool named = !request.PreviousPath.empty();
  auto previous = readPrevious(named ? request.PreviousPath : request.OutPath, named);
  if (!previous) return std::unexpected(previous.error());
  auto signing = signingFor(request);
  if (!signing) return std::unexpected(signing.error());

  // The previous feed decoded, so its serial is at most the highest a feed may carry.
  if (previous->Serial >= client::kLargestFeedSerial)
    return failWith("the serial would exceed " + std::to_string(client::kLargestFeedSerial) +
                    ", the highest an install accepts");
  feed f;
  f.Product = request.Product.empty() ? std::string(kBundleIdentifier) : request.Product;
  f.Serial = previous->Serial + 1;
  f.IssuedAt = client::nowSeconds();
  f.ExpiresAt = f.IssuedAt + days * 86400;
  f.Releases = std::move(*releases);
  auto carried = carriedBy(request, *signing, *previous, f);
  if (!carried) return std::unexpected(carried.error());
  const std::string text = feedText(f, *carried);
  if (static_cast<std::int64_t>(text.size()) > client::kFeedCap)
    return failWith("the feed would exceed " + std::to_string(client::kFeedCap) + " bytes");
  std::optional<std::string> signature;
  if (!request.KeyPath.empty()) {
    auto made = installableSignature(request, *signing, text, f);
    if (!made) return std::unexpected(made.error());
    signature = std::move(*made);
  }

  // The feed first, then its signature: a reader between the two sees a signature that
  // does not verify and keeps what it had.
  RETURN_IF_ERROR(publishFile(request.OutPath, text));
  if (signature) RETURN_IF_ERROR(publishFile(request.OutPath + ".sig", *signature));
  return f.Serial;
}

Result<feedVerdict> checkFeed(const feedCheck& request) {
  auto bytes = readWhole(request.FeedPath, client::kFeedCap);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string signaturePath =
      request.SignaturePath.empty() ? request.FeedPath + ".sig" : request.SignaturePath;
  auto signature = readWhole(signaturePath, client::kFeedSignatureCap);
  if (!signature) return std::unexpected(signature.error());
  auto key = decodePublicKey(request.KeyPem);
  if (!key) return std::unexpected(key.error());
  auto trusted =
      client::trustedFeed(*bytes, *signature, *key, kBundleIdentifier, client::nowSeconds());
  if (!trusted) return std::unexpected(trusted.error());
  RETURN_IF_ERROR(
      checkInstallIdGiven(*trusted, request.Channel, request.Installed, request.InstallId));

  feedVerdict verdict;
  verdict.Summary = "feed serial " + std::to_string(trusted->Serial) + ", issued " +
                    client::utcText(trusted->IssuedAt) + ", expires " +
                    client::utcText(trusted->ExpiresAt);
  // Without --url, URLs stay as the feed has them; they are held to the check's rule either
  // way.
  feed resolved = *trusted;
  const std::vector<std::string> faults = client::resolveFeedUrls(
      resolved, request.Url.empty() ? "https://feed.invalid/" : request.Url);
  if (!request.Url.empty()) *trusted = std::move(resolved);
  client::choice chosen = client::chooseRelease(
      *trusted, {request.Channel, request.Installed, request.System, request.InstallId, ""},
      faults);
  if (!chosen.Offer) {
    verdict.Reason = chosen.Reason;
    return verdict;
  }
  release& r = *chosen.Offer;
  // The members of holvirac-update's offer that a feed alone determines, in its order.
  std::string deltaJson;
  for (const client::delta& d : r.Deltas) {
    if (d.From != request.Installed) continue;
    deltaJson = ",\"delta\":{\"bytes\":" + std::to_string(d.Bytes) +
                ",\"from\":" + jsonString(d.From) + ",\"sha256\":" + jsonString(d.Sha256) +
                ",\"url\":" + jsonString(d.Url) + "}";
  }
  verdict.OfferJson =
      "{\"critical\":" + std::string(r.Critical ? "true" : "false") + deltaJson +
      ",\"imageBytes\":" + std::to_string(r.ImageBytes) +
      ",\"imageSha256\":" + jsonString(r.ImageSha256) + ",\"imageUrl\":" + jsonString(r.ImageUrl) +
      ",\"manifestUrl\":" + jsonString(r.ManifestUrl) + ",\"notesUrl\":" + jsonString(r.NotesUrl) +
      ",\"signatureUrl\":" + jsonString(r.SignatureUrl) + ",\"version\":" + jsonString(r.Version) +
      "}";
  return verdict;
}

}  // namespace bootstrap
