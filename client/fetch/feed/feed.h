// The update feed: the signed list of one product's releases, and its decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "primitives/error.h"
#include "primitives/json.h"

namespace client {

// The most of a feed that is read; a longer one is refused.
inline constexpr std::int64_t kFeedCap = 1048576;
// The most of a feed's signature that is read (a good one has 64 bytes).
inline constexpr std::int64_t kFeedSignatureCap = 128;
// The highest serial a feed may carry: 2^53 - 1, the largest integer every JSON reader keeps
// exactly, and far enough below the 64-bit limit that the next serial always exists.
inline constexpr std::int64_t kLargestFeedSerial = 9007199254740991;
// The longest a feed may live (expiresAt - issuedAt) unless the check asks for another cap.
inline constexpr int kDefaultFeedLifetimeDays = 31;

// The most patches one release may list.
inline constexpr std::size_t kMostDeltas = 32;

// A patch that rebuilds a release's image from the image of an earlier version.
struct delta {
  std::string From;  // the earlier version
  std::string Url;
  std::int64_t Bytes = 0;
  std::string Sha256;
};

struct release {
  std::string Version;
  std::string Channel;
  std::string MinimumOs;  // empty: any macOS version
  std::string ManifestUrl;
  std::string SignatureUrl;
  std::string ImageUrl;
  std::int64_t ImageBytes = 0;
  std::string ImageSha256;
  std::int64_t Rollout = 0;  // per cent of installs, 0 to 100
  bool Critical = false;
  bool Pulled = false;
  std::string NotesUrl;
  std::vector<delta> Deltas;  // at most one per earlier version
};

struct feed {
  std::string Product;
  std::int64_t Serial = 0;
  std::int64_t IssuedAt = 0;   // seconds since the epoch
  std::int64_t ExpiresAt = 0;  // seconds since the epoch
  std::vector<release> Releases;
};

// Decodes the JSON string `value` as a UTC time such as 2026-12-17T10:00:00Z into `field`,
// in seconds since the epoch; the failure names the member `name`.
[[nodiscard]] bootstrap::Status decodeTime(const bootstrap::jsonValue& value, std::string_view name,
                                           std::int64_t& field);

// Decodes feed bytes strictly: a member name selects a field only when it is exactly that
// name, a repeated member in any object refuses the whole document, and members it does not
// know are skipped. Then checks each member's form: a serial of 1 to kLargestFeedSerial,
// both times as UTC text with issuedAt not later than expiresAt, each release's rollout
// within 0 to 100, its minimum macOS version, image size and digest. Errors read "feed
// invalid: REASON".
[[nodiscard]] bootstrap::Result<feed> decodeFeed(std::string_view bytes);

// Decodes one release object by exact member names; members it does not know are skipped
// (the publisher's input adds its own). Repeated members are the caller's to refuse.
[[nodiscard]] bootstrap::Status decodeRelease(const bootstrap::jsonValue& value, release& into);

// Checks the form of a decoded release; the error says what is wrong with it.
[[nodiscard]] bootstrap::Status checkRelease(const release& r);

// True when `text` is a macOS version: one to three dot-separated numbers without leading
// zeros ("13", "13.4", "13.4.1").
[[nodiscard]] bool validSystemVersion(std::string_view text);

// True when system version `have` is at least `need` (missing components count as 0).
[[nodiscard]] bool systemAtLeast(std::string_view have, std::string_view need);

}  // namespace client
