// One GET on libcurl, as the shipped transport makes it.
#pragma once

#include <cstddef>

#include "holvirac/update_fetch.h"
#include "primitives/error.h"

namespace fetch {

// Fetches request.url into `sink`, following at most kMaxRedirects redirects, all to
// https:// and none adding a user or password to the URL, and never reading a redirect's
// body. Fails with "GET URL: REASON" (URL being
// the hop that failed, server text escaped), or with the sink's own message when one of its
// callbacks stopped the transfer. The reasons for a bound:
//   "deadline of N ms passed"             total_timeout_ms, from the call, redirects included
//   "header block not complete within N ms"  a hop's headers, interim answers included, took
//                                         longer than stall_timeout_ms after its request
//   "stalled, no data for N ms"           no byte for stall_timeout_ms (before the request
//                                         went out: connect_timeout_ms more)
//   "less than R bytes a second for N ms" fewer than min_rate_bytes_per_second bytes a second
//                                         over one window of stall_timeout_ms of the body
//   "header block over 65536 bytes"       kMaxHeaderBytes, one hop's header lines together
//   "more than 5 interim responses"       kMaxInterimResponses 1xx answers on one hop
//   "more than 5 redirects", "canceled"
[[nodiscard]] bootstrap::Status curlGet(const hvu_http_request& request, hvu_http_sink& sink);

inline constexpr int kMaxRedirects = 5;
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr int kMaxInterimResponses = 5;

}  // namespace fetch
