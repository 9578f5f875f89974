// The publisher's operations on update feeds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "feed/feed.h"
#include "primitives/error.h"

namespace bootstrap {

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
  std::string KeyPath;         // private key; empty: no signature
  std::string DelegationPath;  // the feed key's delegation, carried in the feed; or empty
  std::string Product;
  std::int64_t Days = 7;  // from issue to expiry
};

// Writes the feed with the serial of the previous feed plus one (1 without one), issued now
// and expiring `Days` later, and its detached signature unless no key is given. Refuses a
// release the check would refuse, a duplicate version on one channel, and a manifest whose
// version or image facts disagree with the release. Returns the serial written.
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
