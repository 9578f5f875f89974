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
  // The minimum average rate of the body: from the response on, each window of
  // stallTimeoutMs must bring at least this many bytes a second, or the GET is given up.
  // 0: no rate (the transport's stall rule only).
  int minRateBytesPerSecond = 0;
  // The end of this request: a GET still running then is given up, and none starts after
  // it. Unset: no deadline. A caller with a budget for several requests (an operation, a
  // mirror's share) sets it to where this one must end.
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

// One GET of `url` with extra request lines `headers` into `sink`. The transport is given
// the bounds (its time limit what is left before options.deadline), and httpGet holds the
// deadline, the minimum rate and the cancel flag itself whatever the transport keeps of
// them: it refuses every piece of the answer once a bound is broken, and a watchdog thread
// sets the cancel flag the transport is given when the deadline passes, when a window of
// the body falls below the rate, or when options.cancel is set, so that a transport that
// delivers nothing at all is stopped too, if it honours its cancel flag. The error is the
// sink's message when it stopped the transfer; "WHAT: GET URL: deadline of N ms passed" or
// "WHAT: GET URL: less than R bytes a second for N ms" (N the stall window) when a bound
// of httpGet's stopped it; else "WHAT: " and the transport's. All are escaped when they
// carry control bytes or invalid UTF-8. A deadline already passed fails at once, without a
// request: "WHAT: GET URL: deadline passed before the request". An empty `what` gives the
// messages without "WHAT: ".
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
