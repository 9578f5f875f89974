// One GET on libcurl, as the shipped transport makes it.
#pragma once

#include "holvirac/update_fetch.h"
#include "primitives/error.h"

namespace fetch {

// Fetches request.url into `sink`, following at most kMaxRedirects redirects, all to
// https://. Fails with "GET URL: REASON" (URL being the hop that failed), or with the
// sink's own message when one of its callbacks stopped the transfer.
[[nodiscard]] bootstrap::Status curlGet(const hvu_http_request& request, hvu_http_sink& sink);

inline constexpr int kMaxRedirects = 5;

}  // namespace fetch
