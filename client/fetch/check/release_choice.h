// Which release of a trusted feed this install may take.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "feed/feed.h"

namespace client {

struct installFacts {
  std::string Channel;
  std::string Installed;      // the installed version
  std::string System;         // this macOS version; empty: minimums are not checked
  std::string InstallId;      // from installIdentity
  std::string FailedVersion;  // the version the failure record names, or empty
};

struct choice {
  std::optional<release> Offer;
  std::string Reason;  // without an offer: why ("1.2.0 failed here")
};

// The newest release on the install's channel, strictly newer than the installed version
// by the bootstrap's version rule, that is not pulled, runs on this macOS version, did not
// fail here and whose rollout holds this install (a rollout of 0 holds none; a critical
// release holds every install otherwise), and that has no URL fault (`urlFaults`, one entry
// per release of `f` or none at all, from resolveFeedUrls). Without one, the reason names
// why the newest newer release was passed over, or says there is none.
[[nodiscard]] choice chooseRelease(const feed& f, const installFacts& install,
                                   std::span<const std::string> urlFaults = {});

}  // namespace client
