// One GET through the application's transport, and what the download reads from answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "holvirac/update_fetch.h"
#include "primitives/error.h"

namespace client {

// How every request of one download is made.
struct httpOptions {
  hvu_transport transport{};
  std::string caFile;  // empty: the system's CAs only
  int connectTimeoutMs = 10000;
  int stallTimeoutMs = 30000;
  // Below this average rate over stallTimeoutMs a transfer is given up; 0: no byte at all.
  int minRateBytesPerSecond = 0;
  // The end of the whole operation (a check, a download): a GET still running then is given
  // up, and none starts after it. Unset: no deadline.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const volatile int* cancel = nullptr;
};

// A message from a transport or a sink, escaped unless it is already safe to show: an
// application's own transport may pass server text on raw, and escaping twice would turn
// the shipped transport's "\x1b" into "\x5cx1b".
[[nodiscard]] std::string shownMessage(std::string_view text);

// The value of the first header named `name` (any letter case), without surrounding blanks.
[[nodiscard]] std::optional<std::string_view> headerValue(const hvu_http_header* headers,
                                                          std::size_t count, std::string_view name);

// One GET of `url` with extra request lines `headers` into `sink`, its time limit what is
// left before options.deadline. The error is the sink's message when it stopped the
// transfer, else "WHAT: " and the transport's; both escaped when they carry control bytes
// or invalid UTF-8. A deadline already passed fails at once, without a request: "WHAT: GET
// URL: deadline passed before the request".
[[nodiscard]] bootstrap::Status httpGet(const httpOptions& options, const std::string& url,
                                        const std::vector<std::string>& headers,
                                        hvu_http_sink& sink, std::string_view what);

// A small body, fetched whole under a cap.
struct smallBody {
  long status = 0;
  std::string retryAfter;  // the answer's Retry-After, "" when none
  std::string bytes;
};

// GETs `url` and keeps its body when the status is 200. Another status fails with
// "WHAT: HTTP STATUS from URL" (with `into.status` and `into.retryAfter` set), a body over
// `cap` with "WHAT: more than CAP bytes from URL" (URL escaped as server text is).
[[nodiscard]] bootstrap::Status fetchedSmall(const httpOptions& options, const std::string& url,
                                             std::int64_t cap, std::string_view what,
                                             smallBody& into);

}  // namespace client
