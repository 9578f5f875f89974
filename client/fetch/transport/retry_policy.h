// When a failed request is tried again: bounded in count and time, with backoff, jitter
// and the server's Retry-After.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "primitives/error.h"

namespace client {

struct retryPolicy {
  int attempts = 6;                      // requests in all, mirrors together
  std::int64_t windowMs = 600000;        // no request starts later than this after the first
  std::int64_t retryAfterCapMs = 60000;  // the longest wait a server may ask for
  std::int64_t firstDelayMs = 500;       // the wait after the first round of mirrors failed
  std::int64_t longestDelayMs = 30000;   // the doubling stops here
  // Set: the window ends here (a window that began before this round of retries, such as
  // a download's whole call), in place of windowMs after the first request.
  std::optional<std::chrono::steady_clock::time_point> windowEnd;
};

// The message of a download whose window passed while a request was in progress.
[[nodiscard]] std::string windowPassed(const retryPolicy& policy);

// The wait after `failedRounds` (1 or more) rounds over all mirrors failed: the first delay
// doubled each round up to the longest, then drawn uniformly from its upper half with
// `randomBits`, so that many installs cut off together do not come back together.
[[nodiscard]] std::int64_t backoffMs(const retryPolicy& policy, int failedRounds,
                                     std::uint64_t randomBits);

// The wait a Retry-After value asks for, in milliseconds from `nowSeconds` (seconds since
// the Unix epoch): delta seconds or an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), at
// least 0, at most `capMs`. Nothing when the value reads as neither.
[[nodiscard]] std::optional<std::int64_t> retryAfterMs(std::string_view value,
                                                       std::int64_t nowSeconds, std::int64_t capMs);

// True once the application has set its cancel flag (which may be null), from any thread.
[[nodiscard]] inline bool cancelRequested(const volatile int* cancel) {
  return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0;
}

// Sleeps `ms` in short slices; false as soon as `*cancel` is non-zero (cancel may be null).
[[nodiscard]] bool pausedUnlessCanceled(std::int64_t ms, const volatile int* cancel);

// How one request ended.
enum class attemptEnd { succeeded, retryable, final };

struct attemptResult {
  attemptEnd end = attemptEnd::succeeded;
  bootstrap::Error error;
  std::optional<std::int64_t> retryAfterMs;  // the server asked to wait this long
};

// The message of a download stopped by its cancel flag.
inline constexpr const char* downloadCanceled = "download canceled";

// Calls `attempt` with source 0, 1, ... in order, round after round, until one succeeds
// or ends finally. Between rounds it waits the backoff or the longest Retry-After of the
// round, whichever is longer. It gives up with "gave up after N attempts: LAST ERROR" when
// the policy's count is used up or its window would pass during the wait; an attempt that
// failed once the window had passed gives "gave up after N attempts: download window of
// W ms passed" (with the attempt's own error after it unless that said so already); and with
// downloadCanceled as soon as `*cancel` is set, also when it was set during a failed
// attempt that was the last one allowed. `attempts` counts the calls made.
[[nodiscard]] bootstrap::Status retried(const retryPolicy& policy, std::size_t sources,
                                        const volatile int* cancel,
                                        const std::function<attemptResult(std::size_t)>& attempt,
                                        int& attempts);

}  // namespace client
