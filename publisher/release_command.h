// One command per release: the manifest, its signature, the patches, the releases file and
// the feed, then the check of the whole site as installs will see it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "delta_command.h"
#include "primitives/error.h"
#include "site_check.h"

namespace bootstrap {

// Patches are made from the newest kDeltaSources versions older than the release, and each
// is kept only while it is under kDeltaSharePercent of the image: past about a quarter of
// the image, the bytes it saves no longer pay for its storage and its compression run.
inline constexpr int kDeltaSources = 3;
inline constexpr int kDeltaSharePercent = 25;

struct releaseRequest {
  std::string SitePath;      // the folder served at the feed's folder URL
  std::string ReleasesPath;  // empty: SITE/releases.json
  std::string Version;
  std::string ImagePath;    // the new image; copied to SITE/VERSION/
  std::string KeyPath;      // the release key: signs the manifest, and the feed without a feed key
  std::string FeedKeyPath;  // a feed key to sign the feed with; empty: the release key
  std::string DelegationPath;  // the feed key's delegation (with FeedKeyPath)
  std::string Channel = "stable";
  std::int64_t Rollout = 0;
  bool Critical = false;
  std::string MinimumOs;
  std::string NotesUrl;
  std::string FeedUrl;  // where the feed is served; empty: URLs stay relative to it
  int DeltaSources = kDeltaSources;
  int DeltaSharePercent = kDeltaSharePercent;
  int Level = kDeltaLevel;
  std::int64_t Days = 7;
};

struct releaseMade {
  std::vector<std::string> Lines;  // what was written and which patches were kept, in order
  std::int64_t Serial = 0;
  siteReport Site;
};

// Writes SITE/VERSION/ (the image, manifest.json, manifest.sig, from-OLD.zst for each patch
// kept), adds the release to the releases file, writes the feed and its signature, and checks
// the site with the new feed (checkSite) before it takes the place of the old one: a feed
// whose check fails is not published, nor is the releases file that made it. Refuses a
// version the releases file lists already, and an older image in the site whose SHA-256 is
// not the one the releases file lists.
[[nodiscard]] Result<releaseMade> publishRelease(const releaseRequest& request);

}  // namespace bootstrap
