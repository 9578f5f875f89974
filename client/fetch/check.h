// The check: fetch the feed, believe it or not, and choose what this install may take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "feed.h"
#include "holvirac/update_fetch.h"
#include "primitives/error.h"

namespace client {

struct checkRequest {
  std::vector<std::string> FeedUrls;       // mirrors, tried in turn
  std::vector<std::string> SignatureUrls;  // none, or one per feed URL ("" for URL + ".sig")
  std::string CaFile;                      // extra CA certificates, or empty
  std::string Channel;
  std::string DataDirectory;
  std::string Installed;
  std::string System;  // this macOS version, or empty
  hvu_transport Transport{};
  std::int64_t MaxDelegationLifetimeDays = 400;  // the longest a feed key's delegation may last
};

struct checkResult {
  std::optional<release> Offer;  // its URLs made absolute against the feed's URL
  std::string Reason;            // without an offer: why
  std::string FeedUrl;           // the mirror whose feed was accepted
  std::int64_t Serial = 0;
  std::int64_t ExpiresAt = 0;
};

// Refuses a request that no check could serve; the text says which argument.
[[nodiscard]] bootstrap::Status checkArguments(const checkRequest& request);

// Fetches each mirror's feed and signature in turn (status 200 only, the feed under
// kFeedCap, the signature under kFeedSignatureCap, "Cache-Control: no-cache"), until one is
// trusted with the built-in key and its serial accepted; then chooses. When every mirror
// fails the error gives each one's reason. Writes nothing to the data directory but the
// accepted serial and the install identifier.
[[nodiscard]] bootstrap::Result<checkResult> checkForUpdate(const checkRequest& request);

// GET `url` through `transport`, the body under `cap` bytes ("GET URL: more than CAP
// bytes"), status 200 only ("GET URL: status 404").
[[nodiscard]] bootstrap::Result<std::string> fetchCapped(const hvu_transport& transport,
                                                         const std::string& url,
                                                         const std::string& caFile,
                                                         std::int64_t cap);

}  // namespace client
