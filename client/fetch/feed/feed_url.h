// The URLs in a feed, made absolute against the URL the feed was fetched from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "feed/feed.h"
#include "primitives/error.h"

namespace client {

// The longest URL an offer carries (its fields hold this and a NUL).
inline constexpr std::size_t kLongestUrl = 4095;

// `reference` made absolute against `base` (an https:// URL): an https:// URL as it is, a
// "//host/path" with https:, a "/path" on the base's host, anything else beside the base's
// last path element, with "." and ".." elements resolved. Refuses another scheme
// ("URL REFERENCE is not https"), a byte that is not printable ASCII ("URL REFERENCE holds a
// byte not allowed in a URL"), a result longer than kLongestUrl and an empty reference.
[[nodiscard]] bootstrap::Result<std::string> resolvedUrl(std::string_view base,
                                                         std::string_view reference);

// The rule every release of a feed is held to before the feed is used: manifestUrl,
// signatureUrl and imageUrl present, and each of them and a notesUrl (when given) one that
// resolvedUrl takes. The error reads "release VERSION: MEMBER: REASON". The publisher refuses
// a feed that breaks it.
[[nodiscard]] bootstrap::Status checkReleaseUrls(const release& r);

// Makes the URLs of every release of `f` absolute against `feedUrl`. Returns one entry per
// release: empty when its manifest, signature and image URLs all resolve, else the first
// fault ("imageUrl: URL http://... is not https"), the release then left as it was. A
// notesUrl that does not resolve is emptied: nothing of the update is fetched from it.
[[nodiscard]] std::vector<std::string> resolveFeedUrls(feed& f, std::string_view feedUrl);

// True when `url` begins with "https://" (the scheme in either letter case) and names a host.
[[nodiscard]] bool httpsUrl(std::string_view url);

}  // namespace client
