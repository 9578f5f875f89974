// Feeds arbitrary bytes to the feed decoder and, for a feed that decodes, to the release
// choice and the URL resolution. Checks that a decoded feed keeps the promised bounds, that
// its times read back, and that an offer obeys every rule of the choice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check/release_choice.h"
#include "feed/feed.h"
#include "feed/feed_url.h"
#include "feed/utc_time.h"
#include "primitives/json.h"
#include "trust/feed_trust.h"
#include "verify/version.h"

namespace {

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "feed_fuzz: invariant failed: %s\n", what);
  std::abort();
}

void checkChoice(const client::feed& f, const client::installFacts& install) {
  const client::choice chosen = client::chooseRelease(f, install);
  if (!chosen.Offer) {
    check(!chosen.Reason.empty(), "no offer without a reason");
    return;
  }
  const client::release& r = *chosen.Offer;
  check(chosen.Reason.empty(), "an offer has no reason");
  check(r.Channel == install.Channel, "offer on the install's channel");
  check(bootstrap::newer(r.Version, install.Installed), "offer newer than the installed version");
  check(!r.Pulled, "offer not pulled");
  check(r.Rollout > 0, "offer not halted");
  check(r.Version != install.FailedVersion, "offer not the failed version");
  check(install.System.empty() || r.MinimumOs.empty() ||
            client::systemAtLeast(install.System, r.MinimumOs),
        "offer runs on this system");
  for (const client::release& other : f.Releases)
    if (other.Channel == install.Channel && !other.Pulled &&
        (other.Rollout == 100 || (other.Critical && other.Rollout > 0)) &&
        other.Version != install.FailedVersion &&
        (install.System.empty() || other.MinimumOs.empty() ||
         client::systemAtLeast(install.System, other.MinimumOs)))
      check(!bootstrap::newer(other.Version, r.Version), "no release open to all is newer");
  for (const std::string* url : {&r.ManifestUrl, &r.SignatureUrl, &r.ImageUrl}) {
    auto absolute = client::resolvedUrl("https://updates.example/a/feed.json", *url);
    if (absolute) check(client::httpsUrl(*absolute), "a resolved URL is https");
  }
}

// A release with a URL fault is never offered.
void checkChoiceWithFaults(const client::feed& f, const std::vector<std::string>& faults) {
  const client::choice chosen = client::chooseRelease(
      f, {"stable", "0.0.0", "", "0123456789abcdef0123456789abcdef", ""}, faults);
  if (!chosen.Offer) return;
  for (std::size_t i = 0; i < f.Releases.size(); ++i)
    if (!faults[i].empty())
      check(f.Releases[i].Version != chosen.Offer->Version ||
                f.Releases[i].Channel != chosen.Offer->Channel ||
                f.Releases[i].ImageUrl != chosen.Offer->ImageUrl,
            "a release with a URL fault is not offered");
}

// A decoded feed has no repeated member anywhere, and its serial and releases are those of
// the members named exactly "serial" and "releases", whatever other names fold to them.
void checkStrictMembers(std::string_view bytes, const client::feed& f) {
  auto parsed = bootstrap::parseJson(bytes);
  check(parsed.has_value(), "a decoded feed parses");
  check(static_cast<bool>(bootstrap::checkNoRepeatedMembers(*parsed)),
        "a decoded feed has no repeated member");
  std::string serial;
  std::size_t releases = 0;
  for (const auto& [name, value] : parsed->members) {
    if (name == "serial") serial = value.text;
    if (name == "releases") releases = value.items.size();
  }
  check(serial == std::to_string(f.Serial), "the serial is the member named exactly so");
  check(releases == f.Releases.size(), "the releases are the member named exactly so");
}

// The lifetime rule at the default cap and at the smallest and largest a request may set.
void checkLifetime(const client::feed& f) {
  const std::int64_t lifetime = f.ExpiresAt - f.IssuedAt;
  for (int days : {1, client::kDefaultFeedLifetimeDays, 2147483647})
    check(static_cast<bool>(client::checkFeedLifetime(f, days)) ==
              (lifetime <= std::int64_t{days} * 86400),
          "a feed lives no longer than the cap");
}

// After the URL rule, a release without a fault has https URLs an offer can hold, and a
// notes URL that is https or empty.
void checkUrls(const client::feed& decoded) {
  client::feed f = decoded;
  const std::vector<std::string> faults =
      client::resolveFeedUrls(f, "https://updates.example/a/feed.json");
  check(faults.size() == f.Releases.size(), "one URL verdict per release");
  for (std::size_t i = 0; i < f.Releases.size(); ++i) {
    const client::release& r = f.Releases[i];
    if (!r.NotesUrl.empty() && faults[i].empty())
      check(client::httpsUrl(r.NotesUrl) && r.NotesUrl.size() <= client::kLongestUrl,
            "a kept notes URL is https");
    if (!faults[i].empty()) continue;
    for (const std::string* url : {&r.ManifestUrl, &r.SignatureUrl, &r.ImageUrl})
      check(client::httpsUrl(*url) && url->size() <= client::kLongestUrl,
            "a release without a URL fault has https URLs an offer holds");
  }
  checkChoiceWithFaults(f, faults);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = client::decodeFeed(bytes);
  if (!decoded) {
    check(decoded.error().message.starts_with("feed invalid: "), "refusal says feed invalid");
    return 0;
  }
  check(decoded->Serial >= 1 && decoded->Serial <= client::kLargestFeedSerial,
        "serial of 1 to 2^53 - 1");
  check(decoded->IssuedAt <= decoded->ExpiresAt, "issued no later than it expires");
  checkStrictMembers(bytes, *decoded);
  checkLifetime(*decoded);
  checkUrls(*decoded);
  check(client::utcSeconds(client::utcText(decoded->IssuedAt)) == decoded->IssuedAt,
        "issuedAt reads back");
  check(client::utcSeconds(client::utcText(decoded->ExpiresAt)) == decoded->ExpiresAt,
        "expiresAt reads back");
  for (const client::release& r : decoded->Releases) {
    check(r.Rollout >= 0 && r.Rollout <= 100, "rollout within 0 to 100");
    check(static_cast<bool>(client::checkRelease(r)), "every release passes its own check");
  }
  checkChoice(*decoded, {"stable", "1.0.0", "14.0", "0123456789abcdef0123456789abcdef", "1.2.0"});
  checkChoice(*decoded, {"beta", "0.0.0", "", "ffffffffffffffffffffffffffffffff", ""});
  return 0;
}
