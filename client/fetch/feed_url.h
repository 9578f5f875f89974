// The URLs in a feed, made absolute against the URL the feed was fetched from.
#pragma once

#include <string>
#include <string_view>

#include "feed.h"
#include "primitives/error.h"

namespace client {

// `reference` made absolute against `base` (an https:// URL): an https:// URL as it is, a
// "//host/path" with https:, a "/path" on the base's host, anything else beside the base's
// last path element, with "." and ".." elements resolved. Refuses another scheme
// ("URL REFERENCE is not https") and an empty reference.
[[nodiscard]] bootstrap::Result<std::string> resolvedUrl(std::string_view base,
                                                         std::string_view reference);

// The release's manifest, signature, image and notes URLs made absolute against `feedUrl`
// (see resolvedUrl); an empty one stays empty.
[[nodiscard]] bootstrap::Status resolveUrls(release& r, std::string_view feedUrl);

// True when `url` begins with "https://" (the scheme in either letter case) and names a host.
[[nodiscard]] bool httpsUrl(std::string_view url);

}  // namespace client
