/*
 * Decodes a signed feed from JSON and checks it before anyone reads it: the text is parsed,
 * refused when a member name repeats, then walked member by member into a feed, its releases and
 * their patches, with names it does not know skipped. Only after the whole tree is decoded does
 * decodeFeed check the serial, the issue and expiry times and then each release with checkRelease,
 * and the first failure ends the decode with a "feed invalid: " message. The system-version
 * helpers at the end check and compare "13.4"-style versions.
 */
#include "feed/feed.h"

#include <charconv>

#include "feed/utc_time.h"
#include "primitives/hex.h"
#include "primitives/printable.h"
#include "verify/artifact_rules.h"
#include "verify/version.h"

namespace client {
namespace {

using bootstrap::failWith;
using bootstrap::jsonValue;
using bootstrap::Status;

// A number of a system version without a leading zero, at most six digits.
bool versionNumber(std::string_view part) {
  // "0" passes, but "07" and "00" fail for the leading zero, and "1234567" fails for its seven
  // digits.
  if (part.empty() || part.size() > 6 || (part.size() > 1 && part[0] == '0')) return false;
  for (char c : part)
    if (c < '0' || c > '9') return false;
  return true;
}

// The three numbers of a system version, missing ones 0; what is not a number counts as 0.
std::vector<long> systemNumbers(std::string_view text) {
  std::vector<long> numbers;
  std::size_t start = 0;
  while (numbers.size() < 3) {
    const std::size_t dot = text.find('.', start);
    // When no dot is left, dot is npos, so dot - start is huge and substr stops at the end of the
    // text.
    const std::string_view part = text.substr(start, dot - start);
    long value = 0;
    // The result is not checked: a part with no leading digit, or one too large for a long, leaves
    // value at 0, and "4a" reads as 4.
    std::from_chars(part.data(), part.data() + part.size(), value);
    numbers.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Pads the missing numbers, so "13" and "13.0.0" both become 13, 0, 0.
  numbers.resize(3, 0);
  return numbers;
}

// A name missing from the object leaves its field as it was, and the first member that fails to
// decode ends the walk with its error.
Status decodeFeedMembers(const jsonValue& root, feed& into) {
  auto members = bootstrap::decodeObject(root);
  if (!members) return std::unexpected(members.error());
  for (const auto& [name, value] : *members) {
    switch (bootstrap::jsonExactKeyIndex(
        name, {"product", "serial", "issuedAt", "expiresAt", "releases"})) {
      case 0:
        RETURN_IF_ERROR(bootstrap::decodeString(value, into.Product));
        break;
      case 1:
        RETURN_IF_ERROR(bootstrap::decodeInt64(value, into.Serial));
        break;
      case 2:
        RETURN_IF_ERROR(decodeTime(value, "issuedAt", into.IssuedAt));
        break;
      case 3:
        RETURN_IF_ERROR(decodeTime(value, "expiresAt", into.ExpiresAt));
        break;
      case 4: {
        auto items = bootstrap::decodeArray(value);
        if (!items) return std::unexpected(items.error());
        // Replaces any releases read before with one default release per array item, then decodes
        // each in place; the first bad item stops the loop.
        into.Releases.assign(items->size(), release{});
        for (std::size_t i = 0; i < items->size(); ++i)
          RETURN_IF_ERROR(decodeRelease((*items)[i], into.Releases[i]));
        break;
      }
      default:
        break;
    }
  }
  return {};
}

// The same walk as for the feed: a missing name leaves its field untouched, and unknown names are
// skipped.
Status decodeDelta(const jsonValue& value, delta& into) {
  auto members = bootstrap::decodeObject(value);
  if (!members) return std::unexpected(members.error());
  for (const auto& [name, member] : *members) {
    switch (bootstrap::jsonExactKeyIndex(name, {"from", "url", "bytes", "sha256"})) {
      case 0:
        RETURN_IF_ERROR(bootstrap::decodeString(member, into.From));
        break;
      case 1:
        RETURN_IF_ERROR(bootstrap::decodeString(member, into.Url));
        break;
      case 2:
        RETURN_IF_ERROR(bootstrap::decodeInt64(member, into.Bytes));
        break;
      case 3:
        RETURN_IF_ERROR(bootstrap::decodeString(member, into.Sha256));
        break;
      default:
        break;
    }
  }
  return {};
}

// A release's patches: each from a valid, older version, one per version, of a size
// between 1 byte and the image's, with a SHA-256.
Status checkDeltas(const release& r, const std::string& which) {
  // The count is capped before any patch is examined, so an oversized list is refused without
  // checking its items.
  if (r.Deltas.size() > kMostDeltas)
    return failWith(which + "more than " + std::to_string(kMostDeltas) + " deltas");
  for (std::size_t i = 0; i < r.Deltas.size(); ++i) {
    const delta& d = r.Deltas[i];
    const std::string from = which + "delta from \"" + bootstrap::printable(d.From) + "\": ";
    if (!bootstrap::validVersion(d.From) || !bootstrap::newer(r.Version, d.From))
      return failWith(from + "not a version older than the release");
    // Each patch is compared only with the ones before it, so the error names the second
    // occurrence of a repeated version.
    for (std::size_t j = 0; j < i; ++j)
      if (r.Deltas[j].From == d.From) return failWith(from + "listed twice");
    if (d.Url.empty()) return failWith(from + "url is needed");
    // A patch must be at least 1 byte and no larger than the image: for a 1000-byte image, 1001 is
    // refused.
    if (d.Bytes < 1 || d.Bytes > r.ImageBytes)
      return failWith(from + "bytes " + std::to_string(d.Bytes) + " is outside 1 to " +
                      std::to_string(r.ImageBytes));
    auto digest = bootstrap::hexDecoded(d.Sha256);
    // 32 decoded bytes means exactly 64 hexadecimal digits; shorter, longer or non-hex text fails
    // here.
    if (!digest || digest->size() != 32)
      return failWith(from + "sha256 is not 64 hexadecimal digits");
  }
  return {};
}

}  // namespace

// The member's own name goes into the message, so one helper serves both issuedAt and expiresAt.
bootstrap::Status decodeTime(const bootstrap::jsonValue& value, std::string_view name,
                             std::int64_t& field) {
  std::string text;
  RETURN_IF_ERROR(bootstrap::decodeString(value, text));
  auto seconds = utcSeconds(text);
  if (!seconds)
    return bootstrap::failWith(std::string(name) + " \"" + bootstrap::printable(text) +
                               "\" is not a UTC time such as 2026-12-17T10:00:00Z");
  field = *seconds;
  return {};
}

// Patches are decoded here but only checked later by checkRelease, through checkDeltas.
Status decodeRelease(const jsonValue& value, release& into) {
  auto members = bootstrap::decodeObject(value);
  if (!members) return std::unexpected(members.error());
  for (const auto& [name, member] : *members) {
    switch (bootstrap::jsonExactKeyIndex(
        name,
        {"version", "channel", "minimumOs", "manifestUrl", "signatureUrl", "imageUrl", "imageBytes",
         "imageSha256", "rollout", "critical", "pulled", "notesUrl", "deltas"})) {
      case 0:
        RETURN_IF_ERROR(bootstrap::decodeString(member, into.Version));
        break;
      case 1:
        RETURN_IF_ERROR(bootstrap::decodeString(member, into.Channel));
        break;
      case 2:
        RETURN_IF_ERROR(bootstrap::decodeString(member, into.MinimumOs));
        break;
      case 3:
        RETURN_IF_ERROR(bootstrap::decodeString(member, into.ManifestUrl));
        break;
      case 4:
        RETURN_IF_ERROR(bootstrap::decodeString(member, into.SignatureUrl));
        break;
      case 5:
        RETURN_IF_ERROR(bootstrap::decodeString(member, into.ImageUrl));
        break;
      case 6:
        RETURN_IF_ERROR(bootstrap::decodeInt64(member, into.ImageBytes));
        break;
      case 7:
        RETURN_IF_ERROR(bootstrap::decodeString(member, into.ImageSha256));
        break;
      case 8:
        RETURN_IF_ERROR(bootstrap::decodeInt64(member, into.Rollout));
        break;
      case 9:
        RETURN_IF_ERROR(bootstrap::decodeBool(member, into.Critical));
        break;
      case 10:
        RETURN_IF_ERROR(bootstrap::decodeBool(member, into.Pulled));
        break;
      case 11:
        RETURN_IF_ERROR(bootstrap::decodeString(member, into.NotesUrl));
        break;
      case 12: {
        auto items = bootstrap::decodeArray(member);
        if (!items) return std::unexpected(items.error());
        into.Deltas.assign(items->size(), delta{});
        for (std::size_t i = 0; i < items->size(); ++i)
          RETURN_IF_ERROR(decodeDelta((*items)[i], into.Deltas[i]));
        break;
      }
      default:
        break;
    }
  }
  return {};
}

Status checkRelease(const release& r) {
  // Every message from this release, patch errors included, starts with its printable version, so
  // a bad entry can be found in a long feed.
  const std::string which = "release " + bootstrap::printable(r.Version) + ": ";
  if (r.Rollout < 0 || r.Rollout > 100)
    return failWith(which + "rollout " + std::to_string(r.Rollout) + " is outside 0 to 100");
  // An empty minimumOs is allowed; a value that is present must pass validSystemVersion.
  if (!r.MinimumOs.empty() && !validSystemVersion(r.MinimumOs))
    return failWith(which + "minimumOs \"" + bootstrap::printable(r.MinimumOs) +
                    "\" is not a version such as 13.4");
  if (r.ManifestUrl.empty() || r.SignatureUrl.empty() || r.ImageUrl.empty())
    return failWith(which + "manifestUrl, signatureUrl and imageUrl are all needed");
  if (r.ImageBytes < bootstrap::kSmallestImage || r.ImageBytes > bootstrap::kLargestImage)
    return failWith(which + "imageBytes " + std::to_string(r.ImageBytes) + " is outside " +
                    std::to_string(bootstrap::kSmallestImage) + " to " +
                    std::to_string(bootstrap::kLargestImage));
  auto digest = bootstrap::hexDecoded(r.ImageSha256);
  if (!digest || digest->size() != 32)
    return failWith(which + "imageSha256 is not 64 hexadecimal digits");
  // Patches are checked last, since their size bound uses ImageBytes, which has already passed its
  // own range check here.
  return checkDeltas(r, which);
}

bootstrap::Result<feed> decodeFeed(std::string_view bytes) {
  const auto invalid = [](const bootstrap::Error& cause) {
    return std::unexpected(bootstrap::wrapError("feed invalid: ", cause));
  };
  auto parsed = bootstrap::parseJson(bytes);
  if (!parsed) return invalid(parsed.error());
  feed decoded;
  // A top-level array or scalar is refused before the repeated-name check and the member walk.
  if (parsed->kind != jsonValue::Kind::Object)
    return invalid(bootstrap::makeError("not a JSON object"));
  // Every reader of a signed feed must see the same releases: a name read twice would be
  // the last one here and the first one elsewhere.
  if (auto once = bootstrap::checkNoRepeatedMembers(*parsed); !once) return invalid(once.error());
  if (auto members = decodeFeedMembers(*parsed, decoded); !members) return invalid(members.error());
  if (decoded.Serial < 1) return invalid(bootstrap::makeError("serial must be 1 or more"));
  if (decoded.Serial > kLargestFeedSerial)
    return invalid(bootstrap::makeError("serial " + std::to_string(decoded.Serial) + " is above " +
                                        std::to_string(kLargestFeedSerial)));
  // A time of 0 is taken to mean the member was absent, so both must be given.
  if (decoded.IssuedAt == 0 || decoded.ExpiresAt == 0)
    return invalid(bootstrap::makeError("issuedAt and expiresAt are both needed"));
  // Equal times pass; only an issue time later than the expiry is refused.
  if (decoded.IssuedAt > decoded.ExpiresAt)
    return invalid(bootstrap::makeError("issuedAt " + utcText(decoded.IssuedAt) +
                                        " is later than expiresAt " + utcText(decoded.ExpiresAt)));
  // Releases are checked in order, and one bad release rejects the whole feed.
  for (const release& r : decoded.Releases)
    if (auto checked = checkRelease(r); !checked) return invalid(checked.error());
  return decoded;
}

bool validSystemVersion(std::string_view text) {
  std::size_t parts = 0, start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (!versionNumber(text.substr(start, dot - start))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts <= 3;
}

bool systemAtLeast(std::string_view have, std::string_view need) {
  // The vectors compare number by number, not as text: "13.10" against "13.4" compares 10 with 4
  // and is at least. Neither input is validated here, so unreadable parts count as 0.
  return systemNumbers(have) >= systemNumbers(need);
}

}  // namespace client
