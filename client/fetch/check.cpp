/*
 * Fetches a signed update feed from a list of mirrors and chooses the release this install may
 * take. checkForUpdate checks the request, decodes the built-in key and the install identity, then
 * asks each mirror in turn through fromMirror, which fetches the feed and its signature with
 * fetchCapped, checks trust and accepts the serial; the first mirror that passes ends the loop.
 * fetchCapped gathers the body through onResponse and onBody, which share one capturedBody and
 * stop the transfer by returning 1. A readable failure record adds the failed version to the
 * choice.
 */
#include "check.h"

#include <cstring>

#include "build_config.h"
#include "c_boundary.h"
#include "feed_trust.h"
#include "feed_url.h"
#include "install_identity.h"
#include "release_choice.h"
#include "utc_time.h"
#include "verify/signature.h"
#include "verify/version.h"

namespace client {
namespace {

using bootstrap::failWith;

constexpr int kConnectTimeoutMs = 15000;
constexpr int kStallTimeoutMs = 30000;

// State shared by fetchCapped and both callbacks through the sink's context; `sink` lets a
// callback leave its reason in the sink's own error text.
struct capturedBody {
  std::int64_t cap = 0;
  long status = 0;
  std::string body;
  bool overflow = false;
  hvu_http_sink* sink = nullptr;
};

int onResponse(void* context, long status, const hvu_http_header*, size_t) {
  auto* captured = static_cast<capturedBody*>(context);
  captured->status = status;
  // Only the feed itself is of use: stop before the body of anything else.
  if (status == 200) return 0;
  // A reason left in the sink's error is preferred by fetchCapped over the transport's.
  copyText(captured->sink->error.message, "status " + std::to_string(status));
  return 1;
}

int onBody(void* context, const void* bytes, size_t size) {
  auto* captured = static_cast<capturedBody*>(context);
  // Testing `size` alone first keeps the sum small: with cap 100 and 60 bytes held, a piece of 50
  // gives 110, so nothing is appended and the transfer stops.
  if (size > static_cast<std::size_t>(captured->cap) ||
      captured->body.size() + size > static_cast<std::size_t>(captured->cap)) {
    captured->overflow = true;
    copyText(captured->sink->error.message,
             "more than " + std::to_string(captured->cap) + " bytes");
    return 1;
  }
  captured->body.append(static_cast<const char*>(bytes), size);
  return 0;
}

// The text the transport left, or `fallback` when it left none.
std::string transportText(const hvu_error& error, const char* fallback) {
  // Bounded by the buffer, so a message without a terminator is read to the buffer's end and no
  // further.
  const std::size_t length = ::strnlen(error.message, sizeof error.message);
  return length > 0 ? std::string(error.message, length) : std::string(fallback);
}

// What one mirror gives: its trusted feed with the serial accepted, or why not.
bootstrap::Result<feed> fromMirror(const checkRequest& request, const std::string& feedUrl,
                                   const std::string& signatureUrl,
                                   const bootstrap::publicKey& key) {
  // The signature is fetched only once the feed arrived; either failure ends this mirror with that
  // fetch's error.
  auto bytes = fetchCapped(request.Transport, feedUrl, request.CaFile, kFeedCap);
  if (!bytes) return std::unexpected(bytes.error());
  auto signature = fetchCapped(request.Transport, signatureUrl, request.CaFile, kFeedSignatureCap);
  if (!signature) return std::unexpected(signature.error());
  // One time is used for both the trust check and the serial's acceptance.
  const std::int64_t now = nowSeconds();
  feedSigner signer;
  auto trusted = trustedFeed(*bytes, *signature, key, bootstrap::kBundleIdentifier, now,
                             request.MaxDelegationLifetimeDays, &signer);
  if (!trusted) return std::unexpected(trusted.error());
  // Only a trusted feed reaches acceptSerial; a serial it refuses makes this mirror fail like any
  // other fault.
  RETURN_IF_ERROR(acceptSerial(request.DataDirectory, *trusted, *bytes, now, signer));
  return trusted;
}

}  // namespace

bootstrap::Result<std::string> fetchCapped(const hvu_transport& transport, const std::string& url,
                                           const std::string& caFile, std::int64_t cap) {
  // The header list ends with a null pointer.
  static const char* const kHeaders[] = {"Cache-Control: no-cache", nullptr};
  capturedBody captured;
  captured.cap = cap;
  hvu_http_request request{
      url.c_str(),       kHeaders,        caFile.empty() ? nullptr : caFile.c_str(),
      kConnectTimeoutMs, kStallTimeoutMs, nullptr};
  hvu_http_sink sink{};
  sink.context = &captured;
  sink.on_response = onResponse;
  sink.on_body = onBody;
  captured.sink = &sink;
  hvu_error error{};
  const hvu_status status = transport.get(transport.context, &request, &sink, &error);
  // Checked before the transport's status, since the stop that onBody asked for surfaces as a
  // transport failure.
  if (captured.overflow)
    return failWith("GET " + url + ": more than " + std::to_string(cap) + " bytes");
  // A 404 makes onResponse leave "status 404", giving "GET URL: status 404".
  if (status != HVU_OK) {
    // The sink's own reason, or the transport's, which names the URL itself.
    const std::string own = transportText(sink.error, "");
    if (!own.empty()) return failWith("GET " + url + ": " + own);
    const std::string theirs = transportText(error, "transfer failed");
    // A transport text that already starts with "GET " is kept as it is, so the prefix is not
    // doubled.
    return failWith(theirs.starts_with("GET ") ? theirs : "GET " + url + ": " + theirs);
  }
  // Reached when the transport succeeded but onResponse never saw 200; a status it never reported
  // stays 0.
  if (captured.status != 200)
    return failWith("GET " + url + ": status " + std::to_string(captured.status));
  return std::move(captured.body);
}

bootstrap::Status checkArguments(const checkRequest& request) {
  if (request.FeedUrls.empty()) return failWith("no feed URL");
  for (const std::string& url : request.FeedUrls)
    if (!httpsUrl(url)) return failWith("feed URL " + url + " is not https");
  // Signature URLs are either absent or exactly one per feed URL, matched by index.
  if (!request.SignatureUrls.empty() && request.SignatureUrls.size() != request.FeedUrls.size())
    return failWith("one signature URL is needed per feed URL");
  for (const std::string& url : request.SignatureUrls)
    if (!url.empty() && !httpsUrl(url)) return failWith("signature URL " + url + " is not https");
  if (request.Channel.empty()) return failWith("no channel");
  if (!request.DataDirectory.starts_with('/')) return failWith("invalid data directory");
  if (!bootstrap::validVersion(request.Installed))
    return failWith("installed version \"" + request.Installed + "\" is not MAJOR.MINOR.PATCH");
  if (!request.System.empty() && !validSystemVersion(request.System))
    return failWith("macOS version \"" + request.System + "\" is not a version such as 13.4");
  if (request.Transport.get == nullptr) return failWith("no transport");
  return {};
}

bootstrap::Result<checkResult> checkForUpdate(const checkRequest& request) {
  RETURN_IF_ERROR(checkArguments(request));
  auto key = bootstrap::decodePublicKey(bootstrap::kUpdateKeyPem);
  if (!key) return std::unexpected(key.error());
  auto installId = installIdentity(request.DataDirectory);
  if (!installId) return std::unexpected(installId.error());

  std::optional<feed> accepted;
  std::string acceptedUrl;
  std::vector<std::string> failures;
  // Each failing mirror adds one entry, so `failures[i]` belongs to `FeedUrls[i]`; when none is
  // accepted there is one entry per URL.
  for (std::size_t i = 0; i < request.FeedUrls.size() && !accepted; ++i) {
    const std::string& url = request.FeedUrls[i];
    std::string signatureUrl = request.SignatureUrls.empty() ? "" : request.SignatureUrls[i];
    // An empty or absent signature URL becomes the feed URL with ".sig" appended, so "feed.json"
    // gives "feed.json.sig".
    if (signatureUrl.empty()) signatureUrl = url + ".sig";
    auto mirrored = fromMirror(request, url, signatureUrl, *key);
    if (!mirrored) {
      failures.push_back(mirrored.error().message);
      continue;
    }
    accepted = std::move(*mirrored);
    acceptedUrl = url;
  }
  if (!accepted) {
    // With a single mirror its own reason is returned unwrapped.
    if (failures.size() == 1) return failWith(failures[0]);
    std::string text = "every feed URL failed: ";
    for (std::size_t i = 0; i < failures.size(); ++i)
      text += (i > 0 ? "; " : "") + request.FeedUrls[i] + ": " + failures[i];
    return failWith(text);
  }

  // A failure record that cannot be read names no version.
  std::string failedVersion;
  hvu_failure failure{};
  if (hvu_read_failure(request.DataDirectory.c_str(), &failure, nullptr) == HVU_OK &&
      failure.present)
    failedVersion = failure.version;

  choice chosen = chooseRelease(
      *accepted, {request.Channel, request.Installed, request.System, *installId, failedVersion});
  // Release URLs are resolved against the accepted mirror's URL; a failure there ends the check
  // without a result.
  if (chosen.Offer) RETURN_IF_ERROR(resolveUrls(*chosen.Offer, acceptedUrl));
  return checkResult{std::move(chosen.Offer), std::move(chosen.Reason), acceptedUrl,
                     accepted->Serial, accepted->ExpiresAt};
}

}  // namespace client
