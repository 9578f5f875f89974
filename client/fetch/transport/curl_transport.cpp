// The transport the library ships, on libcurl: the C face of curlGet.
#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "c_boundary.h"
#include "holvirac/update_fetch.h"
#include "transport/curl_get.h"

namespace {

using client::fail;

// Checks the request before any transfer, so curlGet only sees a URL, a sink, positive connect and
// stall timeouts and a total timeout and rate that are not negative; bad arguments give
// HVU_REFUSED.
hvu_status curlTransportGet(void*, const hvu_http_request* request, hvu_http_sink* sink,
                            hvu_error* error) {
  if (request == nullptr || request->url == nullptr || sink == nullptr)
    return fail(error, HVU_REFUSED, "missing argument");
  // Zero is refused here but allowed for the next pair, where 0 means no total limit or no rate.
  if (request->connect_timeout_ms <= 0 || request->stall_timeout_ms <= 0)
    return fail(error, HVU_REFUSED, "connect_timeout_ms and stall_timeout_ms must be positive");
  if (request->total_timeout_ms < 0 || request->min_rate_bytes_per_second < 0)
    return fail(error, HVU_REFUSED,
                "total_timeout_ms and min_rate_bytes_per_second must not be negative");
  return client::guarded(error, [&] {
    bootstrap::Status got = fetch::curlGet(*request, *sink);
    // curlGet's message, which names the failing hop with server text escaped, becomes the error
    // text under HVU_FAILED.
    if (!got) return fail(error, HVU_FAILED, got.error().message);
    return client::succeed(error);
  });
}

}  // namespace

extern "C" hvu_transport hvu_curl_transport(void) {
  // The context is null because curlTransportGet ignores it.
  return hvu_transport{nullptr, curlTransportGet};
}
