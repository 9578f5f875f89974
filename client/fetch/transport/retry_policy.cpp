/*
 * Implements the retry loop that download code runs around each request. retried tries the sources
 * in order each round, counting calls in the caller's `attempts`. Between rounds it waits the
 * longer of backoffMs and the largest Retry-After that an attempt of the round reported;
 * retryAfterMs turns a header value into such a wait. The pause goes through pausedUnlessCanceled,
 * which looks at the cancel flag every kSliceMs, so a cancel ends even a long wait within about
 * that slice. The window end is fixed once per call, and every later check compares against that
 * same instant.
 */
#include "transport/retry_policy.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace client {
namespace {

// How often a pause looks at the cancel flag.
constexpr std::int64_t kSliceMs = 50;

// Only the fixed "day, date time GMT" form is read. strptime must use up the whole text, so any
// trailing character refuses the value, and timegm reads the fields as UTC. The copy into a
// std::string gives strptime the terminating NUL that a string_view does not promise.
std::optional<std::int64_t> httpDateSeconds(std::string_view value) {
  const std::string text(value);
  struct tm fields {};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &fields);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&fields));
}

}  // namespace

// Example: with firstDelayMs 500 and failedRounds 3, the loop doubles twice to 2000. half is then
// 1000, and randomBits % 1001 adds 0 to 1000, so the result is 1000 to 2000 inclusive. Doubling
// stops once the delay reaches longestDelayMs, so a large round count cannot overflow; the min
// then trims an overshoot, such as 16000 doubled to 32000, down to 30000.
std::int64_t backoffMs(const retryPolicy& policy, int failedRounds, std::uint64_t randomBits) {
  std::int64_t delay = policy.firstDelayMs;
  for (int round = 1; round < failedRounds && delay < policy.longestDelayMs; ++round) delay *= 2;
  delay = std::min(delay, policy.longestDelayMs);
  const std::int64_t half = delay / 2;
  return half +
         static_cast<std::int64_t>(randomBits % static_cast<std::uint64_t>(delay - half + 1));
}

std::optional<std::int64_t> retryAfterMs(std::string_view value, std::int64_t nowSeconds,
                                         std::int64_t capMs) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  // A leading digit selects delta seconds. from_chars must use up every character, so "120s" or
  // "1.5" is refused. A digit string too large for int64 is still fully consumed and is mapped
  // straight to the cap. A leading '-' is not a digit and falls to the date branch, where it
  // fails.
  if (value.front() >= '0' && value.front() <= '9') {
    auto [next, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (next != value.data() + value.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return capMs;
  } else {
    auto date = httpDateSeconds(value);
    if (!date) return std::nullopt;
    // The date becomes seconds from `nowSeconds`; a date already past gives a negative count,
    // which the next line turns into 0.
    seconds = *date - nowSeconds;
  }
  if (seconds <= 0) return 0;
  // Comparing against capMs / 1000 before multiplying keeps seconds * 1000 from overflowing.
  // Example: capMs 60000 and 90 seconds gives 60000.
  if (seconds > capMs / 1000) return capMs;
  return std::min(seconds * 1000, capMs);
}

// The deadline is taken once on the steady clock, so changes to the wall clock neither stretch nor
// cut the pause. The flag is checked before the time, so a flag already set gives false even for
// ms of 0. Each sleep lasts at most kSliceMs or the time left.
bool pausedUnlessCanceled(std::int64_t ms, const volatile int* cancel) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    if (cancelRequested(cancel)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        until - now, std::chrono::milliseconds(kSliceMs)));
  }
}

std::string windowPassed(const retryPolicy& policy) {
  return "download window of " + std::to_string(policy.windowMs) + " ms passed";
}

bootstrap::Status retried(const retryPolicy& policy, std::size_t sources,
                          const volatile int* cancel,
                          const std::function<attemptResult(std::size_t)>& attempt, int& attempts) {
  using clock = std::chrono::steady_clock;
  // The window is fixed before the first attempt; a policy.windowEnd set by the caller lets
  // several calls share one window.
  const auto windowEnd =
      policy.windowEnd.value_or(clock::now() + std::chrono::milliseconds(policy.windowMs));
  std::random_device entropy;
  bootstrap::Error last = bootstrap::makeError("no source to download from");
  auto gaveUp = [&] {
    return bootstrap::failWith("gave up after " + std::to_string(attempts) +
                               (attempts == 1 ? " attempt: " : " attempts: ") + last.message);
  };
  for (int round = 1; sources > 0; ++round) {
    std::int64_t wait = 0;
    for (std::size_t source = 0; source < sources; ++source) {
      if (cancelRequested(cancel)) return bootstrap::failWith(downloadCanceled);
      // Checked before each call, so the count and the window can stop a round partway; gaveUp
      // then reports the error of the last failed attempt.
      if (attempts >= policy.attempts || clock::now() >= windowEnd) return gaveUp();
      ++attempts;
      attemptResult result = attempt(source);
      if (result.end == attemptEnd::succeeded) return {};
      if (result.end == attemptEnd::final) return std::unexpected(std::move(result.error));
      // A cancel during the attempt is what stopped it, even when it was the last one the
      // count or the window allowed.
      if (cancelRequested(cancel)) return bootstrap::failWith(downloadCanceled);
      last = std::move(result.error);
      if (clock::now() >= windowEnd) {
        const std::string passed = windowPassed(policy);
        // The window message is prefixed only once; an attempt whose error already reads exactly
        // that message keeps it as it is.
        if (last.message != passed) last.message = passed + ": " + last.message;
        return gaveUp();
      }
      // Only the largest Retry-After of the round is kept, and it is applied after the whole
      // round, not right after the attempt that asked for it.
      if (result.retryAfterMs) wait = std::max(wait, *result.retryAfterMs);
    }
    // Checked again after the round so that no pause is spent when no attempt could follow it.
    if (attempts >= policy.attempts) return gaveUp();
    // Two draws are joined into 64 bits for backoffMs's jitter.
    const std::uint64_t bits = (std::uint64_t{entropy()} << 32) | entropy();
    wait = std::max(wait, backoffMs(policy, round, bits));
    // A pause that would reach the window end gives up now rather than waiting only to fail.
    if (clock::now() + std::chrono::milliseconds(wait) >= windowEnd) return gaveUp();
    if (!pausedUnlessCanceled(wait, cancel)) return bootstrap::failWith(downloadCanceled);
  }
  // Reached only when `sources` is 0, since every other path leaves the loop by a return; the
  // error is then the one made at the start.
  return std::unexpected(last);
}

}  // namespace client
