// The C interface of the download: arguments checked and converted, results copied into
// the caller's records, errors turned into a status and a message. Nothing thrown leaves.
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "build_config.h"
#include "c_boundary.h"
#include "download/download.h"
#include "download/download_handover.h"
#include "holvirac/update_fetch.h"

namespace {

using client::copyText;
using client::fail;
using client::guarded;
using client::succeed;

// A zero or negative value from the caller means "not set" and keeps the default: a
// connect_timeout_ms of 0 leaves to.http.connectTimeoutMs unchanged.
int orDefault(int value, int fallback) { return value > 0 ? value : fallback; }

// The patch part of the request, when it has one: its own members, else the offer's.
bool convertedDelta(const hvu_download_request& from, client::downloadRequest& to) {
  const hvu_offer* offer = from.offer;
  // Having no patch is not a failure. noDelta only gets the offer's reason when an offer is there,
  // and otherwise keeps the request's default text.
  if (from.delta_from == nullptr && (offer == nullptr || offer->delta_from[0] == '\0')) {
    if (offer != nullptr) to.noDelta = "the offer lists no delta";
    return true;
  }
  client::deltaOffer delta;
  // Only a zero or negative margin falls back here; checkedRequest later refuses any margin
  // outside 1 to 100.
  delta.maxPercent = orDefault(from.delta_max_percent, client::kDeltaDefaultPercent);
  if (from.delta_from != nullptr) {
    // A patch named by the request itself must bring its own URLs and digest; false becomes
    // "missing argument" in converted.
    if (from.delta_urls == nullptr || from.delta_sha256 == nullptr) return false;
    delta.from = from.delta_from;
    delta.bytes = from.delta_bytes;
    delta.sha256 = from.delta_sha256;
  } else {
    delta.from = offer->delta_from;
    delta.bytes = offer->delta_bytes;
    delta.sha256 = offer->delta_sha256;
  }
  // Gives one patch URL per source, in the same order. In the offer branch, only the source whose
  // image URL equals the offer's gets the offer's delta_url. The others get "", which
  // checkedRequest lets pass as "no patch from this mirror".
  for (std::size_t i = 0; i < to.sources.size(); ++i) {
    if (from.delta_urls != nullptr)
      delta.urls.emplace_back(from.delta_urls[i] != nullptr ? from.delta_urls[i] : "");
    else
      delta.urls.emplace_back(to.sources[i].imageUrl == offer->image_url ? offer->delta_url : "");
  }
  to.delta = std::move(delta);
  return true;
}

// The release and its sources: the request's members, else its offer's. Empty when a
// member is missing; "the request and its offer name different releases" when they differ.
std::string convertedRelease(const hvu_download_request& from, client::downloadRequest& to) {
  const hvu_offer* offer = from.offer;
  // Without an offer the size is taken as given, even 0; checkedRequest refuses it later against
  // the image size bounds.
  if (offer == nullptr) {
    if (from.version == nullptr || from.sha256 == nullptr) return "missing argument";
    to.offer = {from.version, from.size, from.sha256};
  } else {
    // A request member that is null or 0 counts as unset and is not compared. For example, size 0
    // beside an offer of 1000 bytes does not differ, and the offer's 1000 is used.
    const bool differ =
        (from.version != nullptr && std::string_view(from.version) != offer->version) ||
        (from.size != 0 && from.size != offer->image_bytes) ||
        (from.sha256 != nullptr && std::string_view(from.sha256) != offer->image_sha256);
    if (differ) return "the request and its offer name different releases";
    to.offer = {offer->version, offer->image_bytes, offer->image_sha256};
  }
  // Any null URL in any listed source refuses the whole request; the sources already pushed stay
  // in `to` but are never used.
  for (std::size_t i = 0; i < from.source_count; ++i) {
    const hvu_download_source& source = from.sources[i];
    if (source.manifest_url == nullptr || source.signature_url == nullptr ||
        source.image_url == nullptr)
      return "missing argument";
    to.sources.push_back({source.manifest_url, source.signature_url, source.image_url});
  }
  // The offer's own URLs serve as the only source just when the request lists none.
  if (to.sources.empty() && offer != nullptr)
    to.sources.push_back({offer->manifest_url, offer->signature_url, offer->image_url});
  return {};
}

// The request in the library's terms; a refusal's text when an argument is missing or
// inconsistent.
std::string converted(const hvu_download_request& from, client::downloadRequest& to) {
  // A null sources array is accepted only with a count of 0, and a given transport must have its
  // get function.
  if (from.data_directory == nullptr || (from.sources == nullptr && from.source_count > 0) ||
      (from.transport != nullptr && from.transport->get == nullptr))
    return "missing argument";
  to.dataDirectory = from.data_directory;
  if (std::string refused = convertedRelease(from, to); !refused.empty()) return refused;
  to.http.transport = from.transport != nullptr ? *from.transport : hvu_curl_transport();
  if (from.ca_file != nullptr) to.http.caFile = from.ca_file;
  to.http.connectTimeoutMs = orDefault(from.connect_timeout_ms, to.http.connectTimeoutMs);
  to.http.stallTimeoutMs = orDefault(from.stall_timeout_ms, to.http.stallTimeoutMs);
  to.http.cancel = from.cancel;
  to.retry.attempts = orDefault(from.attempts, to.retry.attempts);
  to.retry.windowMs = orDefault(from.retry_window_ms, static_cast<int>(to.retry.windowMs));
  to.retry.retryAfterCapMs =
      orDefault(from.retry_after_cap_ms, static_cast<int>(to.retry.retryAfterCapMs));
  if (from.progress != nullptr) {
    auto* callback = from.progress;
    void* context = from.progress_context;
    // The callback and its context are captured by value, so the caller's pointers must stay valid
    // for the whole download.
    to.progress = [callback, context](std::int64_t bytes, std::int64_t total) {
      callback(context, bytes, total);
    };
  }
  // Manifests are always checked against the built-in key; the request has no member to change it.
  to.keyPem = bootstrap::kUpdateKeyPem;
  // Runs last because convertedDelta reads to.sources, which convertedRelease fills.
  return convertedDelta(from, to) ? std::string() : std::string("missing argument");
}

}  // namespace

extern "C" hvu_status hvu_download_update(const hvu_download_request* request,
                                          hvu_download* download, hvu_error* error) {
  return guarded(error, [&] {
    if (request == nullptr || download == nullptr)
      return fail(error, HVU_REFUSED, "missing argument");
    // Cleared before any refusal, so a failed call leaves zeros rather than stale fields in the
    // caller's record.
    std::memset(download, 0, sizeof *download);
    client::downloadRequest converted_request;
    if (std::string refused = converted(*request, converted_request); !refused.empty())
      return fail(error, HVU_REFUSED, refused);
    client::downloadReport report;
    auto done = client::downloadUpdate(converted_request, report);
    // Copied whether or not the download succeeded, since downloadUpdate fills the report as far
    // as it got.
    copyText(download->directory, report.directory);
    copyText(download->version, converted_request.offer.version);
    copyText(download->sha256, converted_request.offer.sha256);
    download->size = converted_request.offer.size;
    download->resumed_from = report.resumedFrom;
    download->received = report.received;
    download->attempts = report.attempts;
    download->canceled = report.canceled;
    download->delta_used = report.deltaUsed;
    download->delta_bytes = report.deltaBytes;
    download->delta_received = report.deltaReceived;
    copyText(download->delta_reason, report.deltaReason);
    if (!done) {
      // Busy outranks refused, which outranks failed. For example, a held lock gives HVU_BUSY even
      // if report.refused were also set.
      const hvu_status status = report.busy ? HVU_BUSY : report.refused ? HVU_REFUSED : HVU_FAILED;
      return fail(error, status, done.error().message);
    }
    return succeed(error);
  });
}

extern "C" hvu_status hvu_create_job_from_download(const char* data_directory, const char* app,
                                                   const char* download_directory, hvu_job* job,
                                                   hvu_error* error) {
  return guarded(error, [&] {
    if (data_directory == nullptr || app == nullptr || download_directory == nullptr ||
        job == nullptr)
      return fail(error, HVU_REFUSED, "missing argument");
    // handedOver checks the path, record, manifest and image, and picks the status; *job is
    // written only when it is HVU_OK.
    client::handOver result =
        client::handedOver(data_directory, app, download_directory, bootstrap::kUpdateKeyPem);
    if (result.status != HVU_OK) return fail(error, result.status, result.error.message);
    *job = result.job;
    return succeed(error);
  });
}
