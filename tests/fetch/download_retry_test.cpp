// The waits between attempts: backoff with jitter, and a server's Retry-After.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "retry_policy.h"

namespace {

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
    for (std::uint64_t bits : {1ull, 12345ull, ~0ull}) {
      const std::int64_t wait = client::backoffMs(policy, r.round, bits);
      EXPECT_GE(wait, r.whole / 2);
      EXPECT_LE(wait, r.whole);
    }
  }
}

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
    EXPECT_EQ(client::retryAfterMs(r.value, now, 60000), r.ms);
  }
}

}  // namespace
