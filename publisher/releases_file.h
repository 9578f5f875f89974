// The parts of the publisher's releases file that the feed does not carry as they are: patch
// files whose size and digest the tool measures, and the install identifier a check needs.
#pragma once

#include <string>

#include "feed/feed.h"
#include "primitives/error.h"
#include "primitives/json.h"

namespace bootstrap {

// Reads the "deltas" of one release object of the releases file at `releasesPath` strictly:
// each patch may have "from", "url", "bytes", "sha256" and "file", nothing else. "file" names
// the patch on disk (relative to the releases file's folder); its size and SHA-256 are taken
// into `r`'s patch of that "from", and must agree with "bytes" and "sha256" when those are
// given too.
[[nodiscard]] Status fillPatchFiles(const jsonValue& releaseObject, client::release& r,
                                    const std::string& releasesPath);

// Refuses to say what an install without an identifier is offered when the answer depends
// on it: a release newer than `installed` on `channel`, neither pulled nor critical, rolled
// out to more than 0 and less than 100 per cent. With `installId` given, or no such release,
// nothing is refused.
[[nodiscard]] Status checkInstallIdGiven(const client::feed& f, const std::string& channel,
                                         const std::string& installed,
                                         const std::string& installId);

}  // namespace bootstrap
