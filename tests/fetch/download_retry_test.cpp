// The waits between attempts: backoff with jitter, and a server's Retry-After.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transport/retry_policy.h"

namespace {

// Each round's full wait is the first delay doubled per round and capped: round 3 gives 500·2² =
// 2000 ms, round 7 would give 32000 but is held at 30000. The jitter bits pick a wait between half
// of that and all of it: bits 0 give the half, bits equal to the half give the whole.
TEST(DownloadRetry, BackoffDoublesUpToItsCapWithJitterInTheUpperHalf) {
  const client::retryPolicy policy;  // 500 ms first, 30 s longest
  struct row {
    int round;
    std::int64_t whole;
  };
  const row rows[] = {{1, 500}, {2, 1000}, {3, 2000}, {7, 30000}, {40, 30000}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.round);
    EXPECT_EQ(client::backoffMs(policy, r.round, 0), r.whole / 2);
    EXPECT_EQ(client::backoffMs(policy, r.round, static_cast<std::uint64_t>(r.whole / 2)), r.whole);
    // Arbitrary bits, the largest included, must still land inside the same range.
    for (std::uint64_t bits : {1ull, 12345ull, ~0ull}) {
      const std::int64_t wait = client::backoffMs(policy, r.round, bits);
      EXPECT_GE(wait, r.whole / 2);
      EXPECT_LE(wait, r.whole);
    }
  }
}

// Retry-After is read as whole seconds or as an HTTP date against now, and capped at 60000 ms.
// Negative, fractional, wordy or empty values give no wait at all.
TEST(DownloadRetry, RetryAfterInSecondsOrAsADateWithinTheCap) {
  const std::int64_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct row {
    const char* value;
    std::optional<std::int64_t> ms;
  };
  const row rows[] = {
      {"1", 1000},
      {" 30 ", 30000},
      {"0", 0},
      {"120", 60000},                            // over the cap
      {"99999999999999999999999", 60000},        // over any count
      {"Sun, 06 Nov 1994 08:49:47 GMT", 10000},  // ten seconds on
      {"Sun, 06 Nov 1994 08:49:27 GMT", 0},      // already past
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    // A date ten seconds after now gives 10000. A date already past gives 0, not a negative wait.
    EXPECT_EQ(client::retryAfterMs(r.value, now, 60000), r.ms);
  }
}

// A cancel seen after a failed attempt must be reported as the cancel, even where the count, the
// window or the mirrors would otherwise decide the outcome.
TEST(DownloadRetry, ACancelDuringAFailedAttemptEndsAsCanceled) {
  // Waits far longer than the window: giving up after a round never sleeps.
  client::retryPolicy longWaits;
  longWaits.firstDelayMs = 10000000;
  longWaits.longestDelayMs = 10000000;
  client::retryPolicy oneAttempt = longWaits;
  oneAttempt.attempts = 1;
  client::retryPolicy twoAttempts = longWaits;
  twoAttempts.attempts = 2;
  struct row {
    const char* name;
    client::retryPolicy policy;
    std::size_t sources;
    int cancelAt;  // the attempt (from 1) that sets the cancel flag; 0: none does
    int attempts;
    std::string error;
  };
  // The two-attempt row ends on source 1, so the second attempt asked the second source.
  const row rows[] = {
      {"no cancel: the count is used up", twoAttempts, 2, 0, 2,
       "gave up after 2 attempts: refused by 1"},
      {"no cancel: the wait would pass the window", longWaits, 1, 0, 1,
       "gave up after 1 attempt: refused by 0"},
      {"cancel during the only attempt allowed", oneAttempt, 1, 1, 1, "download canceled"},
      {"cancel during the last attempt of the count", twoAttempts, 2, 2, 2, "download canceled"},
      {"cancel during the last attempt before the window", longWaits, 1, 1, 1, "download canceled"},
      {"cancel during an attempt with mirrors left", longWaits, 3, 1, 1, "download canceled"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    volatile int cancel = 0;
    int attempts = 0;
    std::vector<std::size_t> asked;
    const auto attempt = [&](std::size_t source) {
      asked.push_back(source);
      // The flag is raised inside the attempt, so retried can only notice it once that attempt has
      // returned its retryable failure.
      if (static_cast<int>(asked.size()) == r.cancelAt) cancel = 1;
      return client::attemptResult{client::attemptEnd::retryable,
                                   bootstrap::makeError("refused by " + std::to_string(source)),
                                   std::nullopt};
    };
    auto done = client::retried(r.policy, r.sources, &cancel, attempt, attempts);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, r.error);
    EXPECT_EQ(attempts, r.attempts);
    // Each attempt calls the lambda exactly once, so the calls recorded match the attempts
    // counted.
    EXPECT_EQ(static_cast<int>(asked.size()), r.attempts);
  }
}

}  // namespace
