// The check: fetch the feed, believe it or not, and choose what this install may take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "feed/feed.h"
#include "holvirac/update_fetch.h"
#include "primitives/error.h"
#include "trust/delegation.h"

namespace client {

// The whole check's time, every mirror included, unless the request asks for another.
inline constexpr int kDefaultCheckDeadlineMs = 60000;

struct checkRequest {
  std::vector<std::string> FeedUrls;       // mirrors, each asked
  std::vector<std::string> SignatureUrls;  // none, or one per feed URL ("" for the default)
  std::string CaFile;                      // extra CA certificates, or empty
  std::string Channel;
  std::string DataDirectory;
  std::string Installed;
  std::string System;  // this macOS version, or empty
  hvu_transport Transport{};
  const volatile int* Cancel = nullptr;  // non-zero: stop ("check canceled")
  int DeadlineMs = kDefaultCheckDeadlineMs;
  int MaxFeedLifetimeDays = kDefaultFeedLifetimeDays;
  int MaxDelegationLifetimeDays = kDefaultDelegationLifetimeDays;  // a feed key's delegation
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

// The signature URL of a feed URL: ".sig" added to its path, before any query or fragment
// ("https://h/feed.json?v=2" -> "https://h/feed.json.sig?v=2").
[[nodiscard]] std::string defaultSignatureUrl(const std::string& feedUrl);

// Asks every mirror for its feed and signature (status 200 only, the feed under kFeedCap,
// the signature under kFeedSignatureCap, "Cache-Control: no-cache"), each within its share
// of the deadline: the time left divided among the mirrors not yet asked. Of the feeds
// trusted with the built-in key, every release's URLs checked, the one of the highest serial
// that the kept serial admits is used; a mirror serving an older one never wins. Then
// chooses. When no mirror's feed is used the error gives each one's reason; a cancel ends
// the check at once with "check canceled". Writes nothing to the data directory but the
// accepted serial and the install identifier.
[[nodiscard]] bootstrap::Result<checkResult> checkForUpdate(const checkRequest& request);

}  // namespace client
