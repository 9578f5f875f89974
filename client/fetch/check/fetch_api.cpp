// The C interface of the check: arguments checked and converted, the result copied into the
// caller's record, errors turned into a status and a message.
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "c_boundary.h"
#include "check/check.h"
#include "feed/feed_url.h"
#include "holvirac/update_fetch.h"

namespace {

using client::copyText;
using client::fail;

// The request converted; a missing argument is named ("missing argument: channel").
bootstrap::Status requestOf(const hvu_check_request& from, client::checkRequest& to) {
  const auto missing = [](const char* name) {
    return bootstrap::failWith(std::string("missing argument: ") + name);
  };
  // A null list is accepted only with a count of zero; whether a check with no mirrors may run is
  // left to checkArguments.
  if (from.feed_urls == nullptr && from.feed_url_count > 0) return missing("feed_urls");
  if (from.channel == nullptr) return missing("channel");
  if (from.data_directory == nullptr) return missing("data_directory");
  if (from.installed_version == nullptr) return missing("installed_version");
  // Negative values are refused; zero keeps the request's default below, so deadline_ms 0 leaves
  // 60000 ms.
  if (from.deadline_ms < 0) return bootstrap::failWith("deadline_ms must not be negative");
  if (from.max_feed_lifetime_days < 0)
    return bootstrap::failWith("max_feed_lifetime_days must not be negative");
  for (std::size_t i = 0; i < from.feed_url_count; ++i) {
    if (from.feed_urls[i] == nullptr)
      return missing(("feed_urls[" + std::to_string(i) + "]").c_str());
    to.FeedUrls.emplace_back(from.feed_urls[i]);
    // When given, signature_urls is read at each feed URL's index, and a null entry becomes the
    // empty string, which the request takes as that mirror's default signature URL.
    if (from.signature_urls != nullptr)
      to.SignatureUrls.emplace_back(from.signature_urls[i] ? from.signature_urls[i] : "");
  }
  if (from.ca_file != nullptr) to.CaFile = from.ca_file;
  to.Channel = from.channel;
  to.DataDirectory = from.data_directory;
  to.Installed = from.installed_version;
  if (from.os_version != nullptr) to.System = from.os_version;
  // Without a transport from the caller, the libcurl one is used.
  to.Transport = from.transport != nullptr ? *from.transport : hvu_curl_transport();
  to.Cancel = from.cancel;
  if (from.deadline_ms > 0) to.DeadlineMs = from.deadline_ms;
  if (from.max_feed_lifetime_days > 0) to.MaxFeedLifetimeDays = from.max_feed_lifetime_days;
  // This field is not tested for a negative value above; any value up to zero keeps the default.
  if (from.max_delegation_lifetime_days > 0)
    to.MaxDelegationLifetimeDays = from.max_delegation_lifetime_days;
  return {};
}

// The check holds every offered URL to this length before it keeps a serial.
static_assert(client::kLongestUrl + 1 == HVU_URL_SIZE);

}  // namespace

extern "C" hvu_status hvu_check(const hvu_check_request* request, hvu_offer* offer,
                                hvu_error* error) {
  return client::guarded(error, [&] {
    if (request == nullptr) return fail(error, HVU_REFUSED, "missing argument: request");
    if (offer == nullptr) return fail(error, HVU_REFUSED, "missing argument: offer");
    // Zeroed first, so any refusal or failure leaves a record with no offer and serial 0.
    std::memset(offer, 0, sizeof *offer);
    client::checkRequest converted;
    // Conversion and argument faults are HVU_REFUSED; only a failed check itself is HVU_FAILED.
    if (auto converts = requestOf(*request, converted); !converts)
      return fail(error, HVU_REFUSED, converts.error().message);
    if (auto checked = client::checkArguments(converted); !checked)
      return fail(error, HVU_REFUSED, checked.error().message);
    auto result = client::checkForUpdate(converted);
    if (!result) return fail(error, HVU_FAILED, result.error().message);
    // The accepted feed's serial and expiry are reported with or without an offer.
    offer->feed_serial = result->Serial;
    offer->feed_expires = result->ExpiresAt;
    if (result->Offer) {
      const client::release& r = *result->Offer;
      offer->available = 1;
      copyText(offer->version, r.Version);
      offer->critical = r.Critical;
      offer->image_bytes = r.ImageBytes;
      copyText(offer->image_sha256, r.ImageSha256);
      copyText(offer->manifest_url, r.ManifestUrl);
      copyText(offer->signature_url, r.SignatureUrl);
      copyText(offer->image_url, r.ImageUrl);
      copyText(offer->notes_url, r.NotesUrl);
      // Only a delta from the installed version is copied; when several match, each overwrites the
      // one before, so the last in the feed's order stays.
      for (const client::delta& d : r.Deltas) {
        if (d.From != converted.Installed) continue;
        copyText(offer->delta_from, d.From);
        copyText(offer->delta_url, d.Url);
        offer->delta_bytes = d.Bytes;
        copyText(offer->delta_sha256, d.Sha256);
      }
    } else {
      // Without an offer, the record carries the reason, and the release fields stay zero.
      copyText(offer->reason, result->Reason);
    }
    return client::succeed(error);
  });
}
