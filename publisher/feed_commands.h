// The publisher's operations on update feeds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "feed/feed.h"
#include "primitives/error.h"

namespace bootstrap {

// The lifetime of a feed when no other is asked for.
inline constexpr std::int64_t kDefaultFeedDays = 7;

// The releases of the publisher's releases file ({"releases": [...]}), with the image facts of
// each "manifestFile" and the size and digest of each patch "file" filled in, each release
// checked as the check would check it. A member name that neither the feed nor the file's own
// members know is refused, at every level.
[[nodiscard]] Result<std::vector<client::release>> readReleases(const std::string& path);

struct feedRequest {
  std::string ReleasesPath;    // {"releases": [...]}: the feed's release members, plus
                               // "manifestFile" to take the image's size and digest from
  std::string OutPath;         // the feed; its signature goes to OUT.sig
  std::string PreviousPath;    // the feed this one follows; empty: OutPath when it exists
  std::string KeyPath;         // private key: the release key or a feed key; empty: unsigned
  std::string DelegationPath;  // the delegation the feed carries; empty: the previous feed's
  std::string ReleaseKeyPem;   // the public key installs hold; empty: the one built in
  std::string Product;
  // From issue to expiry; none: kDefaultFeedDays, or until the feed key's delegation ends
  // when that is sooner.
  std::optional<std::int64_t> Days;
};

// Writes the feed with the serial of the previous feed plus one (1 without one), issued now
// and expiring `Days` later, carrying the delegation given or else the previous feed's, and
// its detached signature unless no key is given. Before it writes anything it refuses what
// an install of the release key would refuse: a release the check would refuse, a
// duplicate version on one channel, a manifest whose version or image facts disagree with
// the release, a key that is neither the release key nor one a delegation names, a
// delegation whose signature does not verify or that ends before the feed, and a
// delegation older than the previous feed's; a signed feed is verified as an install
// verifies it. Returns the serial written.
[[nodiscard]] Result<std::int64_t> writeFeed(const feedRequest& request);

struct feedCheck {
  std::string FeedPath;
  std::string SignaturePath;  // empty: FEED.sig
  std::string KeyPem;         // public key text
  std::string Url;            // where the feed is served, for the URLs; may be empty
  std::string Channel;
  std::string Installed;
  std::string System;
  std::string InstallId;
};

struct feedVerdict {
  std::string Summary;  // "feed serial N, issued TIME, expires TIME"
  std::optional<std::string> OfferJson;
  std::string Reason;
};

// Checks the feed as an install would (signature, product, expiry; no serial is kept) and
// says what the install would be offered.
[[nodiscard]] Result<feedVerdict> checkFeed(const feedCheck& request);

}  // namespace bootstrap
