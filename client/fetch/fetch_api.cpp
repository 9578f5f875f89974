// The C interface of the check: arguments checked and converted, the result copied into the
// caller's record, errors turned into a status and a message.
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "c_boundary.h"
#include "check.h"
#include "holvirac/update_fetch.h"

namespace {

using client::copyText;
using client::fail;

bool requestOf(const hvu_check_request& from, client::checkRequest& to) {
  // A null feed URL array is allowed only with a count of 0. ca_file, os_version, transport and
  // signature_urls may be null; the other strings may not.
  if ((from.feed_urls == nullptr && from.feed_url_count > 0) || from.channel == nullptr ||
      from.data_directory == nullptr || from.installed_version == nullptr)
    return false;
  for (std::size_t i = 0; i < from.feed_url_count; ++i) {
    if (from.feed_urls[i] == nullptr) return false;
    to.FeedUrls.emplace_back(from.feed_urls[i]);
    // When given, signature_urls is read at the same index as feed_urls, one entry per feed URL; a
    // null entry becomes "".
    if (from.signature_urls != nullptr)
      to.SignatureUrls.emplace_back(from.signature_urls[i] ? from.signature_urls[i] : "");
  }
  if (from.ca_file != nullptr) to.CaFile = from.ca_file;
  to.Channel = from.channel;
  to.DataDirectory = from.data_directory;
  to.Installed = from.installed_version;
  if (from.os_version != nullptr) to.System = from.os_version;
  // Without a transport of the caller's own, the libcurl one is used.
  to.Transport = from.transport != nullptr ? *from.transport : hvu_curl_transport();
  // Zero or a negative count keeps the default of checkRequest.
  if (from.max_delegation_lifetime_days > 0)
    to.MaxDelegationLifetimeDays = from.max_delegation_lifetime_days;
  return true;
}

// Each record field holds its text and a terminating NUL, so the text must be strictly shorter
// than the field.
bool fits(const client::release& r) {
  for (const std::string* url : {&r.ManifestUrl, &r.SignatureUrl, &r.ImageUrl, &r.NotesUrl})
    if (url->size() >= HVU_URL_SIZE) return false;
  return r.Version.size() < HVU_VERSION_SIZE;
}

}  // namespace

extern "C" hvu_status hvu_check(const hvu_check_request* request, hvu_offer* offer,
                                hvu_error* error) {
  return client::guarded(error, [&] {
    if (request == nullptr || offer == nullptr) return fail(error, HVU_REFUSED, "missing argument");
    // Zeroed first, so on any failure the caller sees available 0 and empty strings.
    std::memset(offer, 0, sizeof *offer);
    client::checkRequest converted;
    if (!requestOf(*request, converted)) return fail(error, HVU_REFUSED, "missing argument");
    if (auto checked = client::checkArguments(converted); !checked)
      return fail(error, HVU_REFUSED, checked.error().message);
    auto result = client::checkForUpdate(converted);
    if (!result) return fail(error, HVU_FAILED, result.error().message);
    // Serial and expiry are reported whether or not a release is offered.
    offer->feed_serial = result->Serial;
    offer->feed_expires = result->ExpiresAt;
    if (result->Offer) {
      const client::release& r = *result->Offer;
      // Checked before anything of the release is copied, so a refusal leaves available 0 and no
      // partial URLs.
      if (!fits(r))
        return fail(error, HVU_FAILED, "a URL of release " + r.Version + " is too long");
      offer->available = 1;
      copyText(offer->version, r.Version);
      offer->critical = r.Critical;
      offer->image_bytes = r.ImageBytes;
      copyText(offer->image_sha256, r.ImageSha256);
      copyText(offer->manifest_url, r.ManifestUrl);
      copyText(offer->signature_url, r.SignatureUrl);
      copyText(offer->image_url, r.ImageUrl);
      copyText(offer->notes_url, r.NotesUrl);
    } else {
      // With no offer, the reason says why.
      copyText(offer->reason, result->Reason);
    }
    return client::succeed(error);
  });
}
