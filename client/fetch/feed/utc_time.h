// Times in the feed: UTC text of the form 2026-12-17T10:00:00Z, and seconds since the epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace client {

// Seconds since the Unix epoch of exactly "YYYY-MM-DDTHH:MM:SSZ" (a real calendar date,
// hours 00-23, minutes and seconds 00-59); nothing for any other text.
[[nodiscard]] std::optional<std::int64_t> utcSeconds(std::string_view text);

// The "YYYY-MM-DDTHH:MM:SSZ" text of seconds since the epoch.
[[nodiscard]] std::string utcText(std::int64_t seconds);

// The wall clock, in seconds since the epoch.
[[nodiscard]] std::int64_t nowSeconds();

}  // namespace client
