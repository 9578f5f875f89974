// Feeds arbitrary bytes to the feed decoder and, for a feed that decodes, to the release
// choice and the URL resolution. Checks that a decoded feed keeps the promised bounds, that
// its times read back, and that an offer obeys every rule of the choice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "feed.h"
#include "feed_url.h"
#include "release_choice.h"
#include "utc_time.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = client::decodeFeed(bytes);
  if (!decoded) {
    check(decoded.error().message.starts_with("feed invalid: "), "refusal says feed invalid");
    return 0;
  }
  check(decoded->Serial >= 1, "serial of 1 or more");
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
