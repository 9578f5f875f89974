// The check of a whole published site as the installs of each older version would see it.
#pragma once

#include <string>
#include <vector>

#include "primitives/error.h"

namespace bootstrap {

struct siteCheck {
  std::string SitePath;    // the folder served at the feed's folder URL
  std::string FeedPath;    // the feed to check (its signature at FEED.sig)
  std::string KeyPem;      // the release key's public half, as installs are built with it
  std::string FeedUrl;     // where the feed is served; empty: a placeholder
  std::string NewVersion;  // the release just published; its rollout is taken as reached
};

// The file in the site folder that a URL of the feed names: a relative URL under the site, or
// an absolute one under the folder of `feedUrl`; never through a query, a fragment, an escape
// or a step up.
[[nodiscard]] Result<std::string> siteFileOf(const std::string& sitePath,
                                             const std::string& feedUrl, const std::string& url);

// One install's view: what it is offered and whether each file of the offer holds.
struct siteRow {
  std::string Installed;
  std::string Channel;
  std::string Offer;     // the version, or "no update: REASON"
  std::string Manifest;  // "ok" or what is wrong
  std::string Image;
  std::string Patch;
  bool Failed = false;
};

struct siteReport {
  std::string Feed;  // "feed serial N, signed by ..., expires TIME"
  std::vector<siteRow> Rows;
  bool Failed = false;
};

// Believes the feed as an install does (signature, delegation, product, expiry), then for
// each version the feed lists that is older than NewVersion, takes the choice of an install
// of it on that release's channel (inside NewVersion's rollout), and checks the offer's files
// in the site: the manifest's signature with the release key, its version, size and digest
// against the feed; the image's size and SHA-256; and the patch from that version, when the
// feed lists one: its size and SHA-256, and the image it rebuilds from the older version's
// image. An install of NewVersion's channel offered nothing while NewVersion is rolled out is
// a failure too. Errors: only a feed that is not believed; every other fault is in a row.
[[nodiscard]] Result<siteReport> checkSite(const siteCheck& request);

// The report as a table, one line per install.
[[nodiscard]] std::string siteTable(const siteReport& report);

}  // namespace bootstrap
