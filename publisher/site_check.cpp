/*
 * Checks a published site the way installs of older versions would meet it. The feed and its .sig
 * are read with size caps and believed under the release key; then its URLs are resolved against
 * the feed URL, or against a placeholder when none is given. A single install identifier is chosen
 * so that it lies inside the new version's rollout. For each distinct older version the client's
 * own release choice is run, and the offered manifest, image and patch are then checked against
 * files under the site folder, with each URL mapped by siteFileOf. Verdicts are gathered into
 * siteRow texts, with image verdicts cached per offered version, and siteTable lays them out as
 * aligned columns.
 */
#include "site_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include "build_config.h"
#include "check/release_choice.h"
#include "check/rollout_bucket.h"
#include "delta/delta_apply.h"
#include "feed/feed.h"
#include "feed/feed_url.h"
#include "feed/utc_time.h"
#include "primitives/bounded_read.h"
#include "primitives/paths.h"
#include "primitives/printable.h"
#include "primitives/scoped_fd.h"
#include "trust/delegation.h"
#include "trust/feed_trust.h"
#include "verify/image_digest.h"
#include "verify/signature.h"
#include "verify/verified.h"
#include "verify/version.h"

namespace bootstrap {
namespace {

using client::feed;
using client::release;

constexpr const char* kPlaceholderFeedUrl = "https://site.invalid/feed.json";

// Only the "file too large" error of limited is rewritten, so that it names the path and the cap;
// any other error passes through as it is.
Result<std::string> readCapped(const std::string& path, std::int64_t cap) {
  auto content = limited(path, cap);
  if (!content && content.error().message == "file too large")
    return failWith(path + ": larger than " + std::to_string(cap) + " bytes");
  return content;
}

Result<std::string> sitePathOf(const siteCheck& request, const std::string& url) {
  return siteFileOf(request.SitePath, request.FeedUrl, url);
}

struct fileFacts {
  std::int64_t Bytes = 0;
  std::string Sha256;
};

// Asks for one byte past `limit`, so a longer file shows a byte count above the listed size, which
// compared then reports.
Result<fileFacts> measured(const std::string& path, std::int64_t limit) {
  scopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(systemError("open", path, errno));
  auto digest = sha256Stream(fd.fd, limit + 1, path);
  if (!digest) return std::unexpected(digest.error());
  return fileFacts{digest->Bytes, hexDigest(digest->SHA)};
}

// "ok", or how the file differs from what the feed lists.
std::string compared(const Result<fileFacts>& facts, std::int64_t bytes, const std::string& sha) {
  // The first difference wins: a read error, then the size, then the digest.
  if (!facts) return facts.error().message;
  if (facts->Bytes != bytes)
    return std::to_string(facts->Bytes) + " bytes, the feed lists " + std::to_string(bytes);
  if (facts->Sha256 != sha) return "SHA-256 " + facts->Sha256 + ", the feed lists " + sha;
  return "ok";
}

// The manifest and its signature as the bootstrap reads them, against the feed's release.
std::string manifestVerdict(const siteCheck& request, const release& r,
                            const std::string& installed) {
  auto manifestPath = sitePathOf(request, r.ManifestUrl);
  if (!manifestPath) return manifestPath.error().message;
  auto signaturePath = sitePathOf(request, r.SignatureUrl);
  if (!signaturePath) return signaturePath.error().message;
  auto bytes = readCapped(*manifestPath, protocol::kManifestCap);
  if (!bytes) return bytes.error().message;
  // One byte of slack past the signature size; anything longer is refused here as too large before
  // it reaches signedManifest.
  auto signature = readCapped(*signaturePath, protocol::kSignatureBytes + 1);
  if (!signature) return signature.error().message;
  auto decoded = signedManifest(*bytes, *signature, request.KeyPem);
  if (!decoded) return decoded.error().message;
  // The signed version must be newer than the installed one and also equal to the feed's version,
  // so a correctly signed but older or different manifest fails this row.
  if (!newer(decoded->Version, installed))
    return "manifest version " + printable(decoded->Version) + " is not newer than " + installed;
  if (decoded->Version != r.Version)
    return "manifest version " + printable(decoded->Version) + ", the feed lists " + r.Version;
  auto chosen = selectedArtifact(*decoded);
  if (!chosen) return chosen.error().message;
  // The artifact the manifest selects must match the feed's size and digest, so that the feed and
  // the manifest describe the same image.
  if (chosen->Bytes != r.ImageBytes || chosen->SHA != r.ImageSha256)
    return "the manifest's image differs from the feed's imageBytes and imageSha256";
  return "ok";
}

// Rebuilds the image from `base` and the patch into an unlinked file of the site's file
// system, and gives the result's SHA-256.
Result<std::string> rebuiltDigest(const std::string& base, const std::string& patch,
                                  const std::string& scratch, std::int64_t size) {
  scopedFd baseFd(::open(base.c_str(), O_RDONLY | O_CLOEXEC));
  if (!baseFd.valid()) return std::unexpected(systemError("open", base, errno));
  scopedFd patchFd(::open(patch.c_str(), O_RDONLY | O_CLOEXEC));
  if (!patchFd.valid()) return std::unexpected(systemError("open", patch, errno));
  ::unlink(scratch.c_str());
  scopedFd outFd(::open(scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!outFd.valid()) return std::unexpected(systemError("open", scratch, errno));
  ::unlink(scratch.c_str());
  // The digest is fed as applyPatch writes its output, so the rebuilt image is never read back;
  // `size` is the image size the feed lists.
  auto running = digestStarted();
  if (!running) return std::unexpected(running.error());
  RETURN_IF_ERROR(client::applyPatch({baseFd.fd, base, patchFd.fd, patch, outFd.fd, scratch}, size,
                                     nullptr, *running));
  auto digest = digestFinished(*running);
  if (!digest) return std::unexpected(digest.error());
  return hexDigest(digest->SHA);
}

// Ok defaults to false, so a verdict built from an error text alone, like {message}, counts as a
// failure.
struct verdict {
  std::string Text;
  bool Ok = false;
};

verdict patchVerdict(const siteCheck& request, const feed& f, const release& r,
                     const std::string& installed) {
  const auto listed = std::find_if(r.Deltas.begin(), r.Deltas.end(),
                                   [&](const client::delta& d) { return d.From == installed; });
  // An install with no patch from its version downloads the whole image, which the image column
  // already checks, so this is not a failure.
  if (listed == r.Deltas.end()) return {"none listed: the whole image", true};
  auto path = sitePathOf(request, listed->Url);
  if (!path) return {path.error().message};
  // The patch is measured with a cap of the image's size, because a patch larger than the image
  // would never be worth using.
  const std::string facts = compared(measured(*path, r.ImageBytes), listed->Bytes, listed->Sha256);
  if (facts != "ok") return {facts};
  // checkSite passes `installed` from the same feed's Releases, so this search always finds the
  // older release.
  const auto old = std::find_if(f.Releases.begin(), f.Releases.end(),
                                [&](const release& o) { return o.Version == installed; });
  auto base = sitePathOf(request, old->ImageUrl);
  if (!base) return {base.error().message};
  // A dot file, which the site's server never serves, should it outlive this process.
  std::string scratchName(".");
  // For a patch at SITE/2.1/from-2.0.zst the scratch file is SITE/2.1/.from-2.0.zst.check, which
  // keeps it in the same folder and on the same file system as the site.
  scratchName.append(baseName(*path)).append(".check");
  const std::string scratch = joinPath({dirPart(*path), scratchName});
  auto rebuilt = rebuiltDigest(*base, *path, scratch, r.ImageBytes);
  if (!rebuilt) return {rebuilt.error().message};
  if (*rebuilt != r.ImageSha256)
    return {"rebuilds an image of SHA-256 " + *rebuilt + ", not the release's"};
  return {std::to_string(listed->Bytes) + " bytes, rebuilds the image", true};
}

// An install identifier inside the release's rollout, so that the check sees the offer of
// an install the rollout has reached.
std::string installInside(const feed& f, const std::string& version) {
  // Rollout stays 100 when the version is not listed or its entries are critical; otherwise the
  // last matching non-critical entry sets it.
  std::int64_t rollout = 100;
  for (const release& r : f.Releases)
    if (r.Version == version && !r.Critical) rollout = r.Rollout;
  // Identifiers are tried in order as 32 zero-padded hex digits, for example n=5 gives "000…0005".
  // A rollout of 0 or less takes the first identifier, and once n passes 1000000 the current
  // identifier is returned whether or not it is inside.
  for (unsigned n = 0;; ++n) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", n);
    if (rollout <= 0 || client::insideRollout(client::rolloutBucket(id, version), rollout) ||
        n > 1000000)
      return id;
  }
}

}  // namespace

Result<std::string> siteFileOf(const std::string& sitePath, const std::string& feedUrl,
                               const std::string& url) {
  const std::string served = feedUrl.empty() ? kPlaceholderFeedUrl : feedUrl;
  const std::string base = served.substr(0, served.rfind('/') + 1);
  std::string rest;
  if (url.starts_with(base))
    rest = url.substr(base.size());
  else if (url.find("://") == std::string::npos && !url.starts_with('/'))
    rest = url;
  // "..", '%' escapes, '\\', queries and fragments are all refused, so the joined path cannot
  // climb out of sitePath.
  if (rest.empty() || rest.find_first_of("?#%\\") != std::string::npos ||
      rest.find("..") != std::string::npos)
    return failWith(printable(url) + " is not a file of the site");
  return joinPath({sitePath, rest});
}

Result<siteReport> checkSite(const siteCheck& request) {
  auto bytes = readCapped(request.FeedPath, client::kFeedCap);
  if (!bytes) return std::unexpected(bytes.error());
  auto signature = readCapped(request.FeedPath + ".sig", client::kFeedSignatureCap);
  if (!signature) return std::unexpected(signature.error());
  auto key = decodePublicKey(request.KeyPem);
  if (!key) return std::unexpected(key.error());
  // trustedFeed fills `signer`, whose Delegation is set when a delegated feed key signed the feed;
  // the Feed line reports which key signed it.
  client::feedSigner signer;
  auto trusted = client::trustedFeed(*bytes, *signature, *key, kBundleIdentifier,
                                     client::nowSeconds(), client::kDefaultFeedLifetimeDays,
                                     client::kDefaultDelegationLifetimeDays, &signer);
  if (!trusted) return std::unexpected(trusted.error());

  siteReport report;
  report.Feed =
      "feed serial " + std::to_string(trusted->Serial) + ", signed by " +
      (signer.Delegation ? "the feed key of delegation " + std::to_string(signer.Delegation->Serial)
                         : std::string("the release key")) +
      ", expires " + client::utcText(trusted->ExpiresAt);
  feed resolved = *trusted;
  // The URL faults go to chooseRelease so that a release whose URLs did not resolve is handled as
  // the client would handle it.
  const std::vector<std::string> faults = client::resolveFeedUrls(
      resolved, request.FeedUrl.empty() ? kPlaceholderFeedUrl : request.FeedUrl);
  // One identifier serves every row, so each install sees the new release as one already inside
  // its rollout.
  const std::string installId = installInside(resolved, request.NewVersion);

  std::set<std::string> seen;
  std::map<std::string, std::string> images;  // the image verdict of each offered release
  for (const release& older : resolved.Releases) {
    // Only versions older than NewVersion get a row, and each only once: a version listed on two
    // channels is checked only on the channel of its first listing.
    if (!newer(request.NewVersion, older.Version) || !seen.insert(older.Version).second) continue;
    siteRow row;
    row.Installed = older.Version;
    row.Channel = older.Channel;
    const client::choice chosen =
        client::chooseRelease(resolved, {older.Channel, older.Version, "", installId, ""}, faults);
    if (!chosen.Offer) {
      row.Offer = "no update: " + chosen.Reason;
      // The release just published should reach the installs of its channel.
      row.Failed =
          std::any_of(resolved.Releases.begin(), resolved.Releases.end(), [&](const release& r) {
            return r.Version == request.NewVersion && r.Channel == older.Channel && r.Rollout > 0 &&
                   !r.Pulled;
          });
    } else {
      const release& offer = *chosen.Offer;
      row.Offer = offer.Version;
      row.Manifest = manifestVerdict(request, offer, older.Version);
      // Older versions offered the same release share a single measurement of its image.
      if (!images.contains(offer.Version)) {
        auto path = sitePathOf(request, offer.ImageUrl);
        images[offer.Version] =
            path ? compared(measured(*path, offer.ImageBytes), offer.ImageBytes, offer.ImageSha256)
                 : path.error().message;
      }
      row.Image = images[offer.Version];
      const verdict patch = patchVerdict(request, resolved, offer, older.Version);
      row.Patch = patch.Text;
      // A row fails as soon as the manifest, the image or the patch is anything but ok.
      row.Failed = row.Manifest != "ok" || row.Image != "ok" || !patch.Ok;
    }
    report.Failed = report.Failed || row.Failed;
    report.Rows.push_back(std::move(row));
  }
  return report;
}

std::string siteTable(const siteReport& report) {
  // The last column has no heading and shows FAILED or ok, and empty verdicts from rows with no
  // offer show as "-".
  std::vector<std::vector<std::string>> cells = {
      {"installed", "channel", "offered", "manifest", "image", "patch", ""}};
  for (const siteRow& row : report.Rows)
    cells.push_back({row.Installed, row.Channel, row.Offer,
                     row.Manifest.empty() ? "-" : row.Manifest, row.Image.empty() ? "-" : row.Image,
                     row.Patch.empty() ? "-" : row.Patch, row.Failed ? "FAILED" : "ok"});
  std::vector<std::size_t> widths(cells[0].size(), 0);
  for (const auto& line : cells)
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  std::string out;
  for (const auto& line : cells) {
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
      text += line[i];
      // Each cell except the last is padded to its column's widest cell plus two spaces: with
      // widths 9 and 7, "2.0" is followed by 8 spaces; trailing spaces are then trimmed.
      if (i + 1 < line.size()) text += std::string(widths[i] - line[i].size() + 2, ' ');
    }
    while (text.ends_with(' ')) text.pop_back();
    out += text + "\n";
  }
  return out;
}

}  // namespace bootstrap
