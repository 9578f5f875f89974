#include "check/check.h"

#include <algorithm>
#include <chrono>

#include "build_config.h"
#include "c_boundary.h"
#include "check/install_identity.h"
#include "check/release_choice.h"
#include "feed/feed_url.h"
#include "feed/utc_time.h"
#include "primitives/paths.h"
#include "primitives/printable.h"
#include "transport/http_exchange.h"
#include "transport/retry_policy.h"
#include "trust/feed_trust.h"
#include "verify/signature.h"
#include "verify/version.h"

namespace client {
namespace {

using bootstrap::failWith;
using bootstrap::printable;
using clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutMs = 15000;
constexpr int kStallTimeoutMs = 30000;
// Averaged over the stall window: a feed of the largest size arrives well within a share of
// the deadline at this rate, and a trickle below it is given up before the deadline.
constexpr int kMinRateBytesPerSecond = 1024;

// How long one mirror may take, and what to say when that time is up.
struct budget {
  clock::time_point end;
  std::string expired;  // "check deadline of N ms passed", or this mirror's share of it
  const volatile int* cancel = nullptr;
};

bool over(const budget& b) { return clock::now() >= b.end; }

struct capturedBody {
  std::int64_t cap = 0;
  long status = 0;
  std::string body;
  std::string stopped;  // why a callback stopped the transfer
  const budget* limits = nullptr;
};

// A transport that does not keep the deadline or the cancel flag itself is still stopped at
// the next piece of the answer.
bool outOfTime(capturedBody& captured) {
  if (cancelRequested(captured.limits->cancel)) {
    captured.stopped = "check canceled";
    return true;
  }
  if (over(*captured.limits)) {
    captured.stopped = captured.limits->expired;
    return true;
  }
  return false;
}

int onResponse(void* context, long status, const hvu_http_header*, size_t) {
  auto* captured = static_cast<capturedBody*>(context);
  captured->status = status;
  if (outOfTime(*captured)) return 1;
  // Only the feed itself is of use: stop before the body of anything else.
  if (status == 200) return 0;
  captured->stopped = "status " + std::to_string(status);
  return 1;
}

int onBody(void* context, const void* bytes, size_t size) {
  auto* captured = static_cast<capturedBody*>(context);
  if (outOfTime(*captured)) return 1;
  if (size > static_cast<std::size_t>(captured->cap) ||
      captured->body.size() + size > static_cast<std::size_t>(captured->cap)) {
    captured->stopped = "more than " + std::to_string(captured->cap) + " bytes";
    return 1;
  }
  captured->body.append(static_cast<const char*>(bytes), size);
  return 0;
}

// GET `url` under `cap` bytes, status 200 only, within `limits`, through httpGet, which holds
// the mirror's end and the rate whatever the transport keeps. Errors read "GET URL: REASON".
bootstrap::Result<std::string> fetchCapped(const checkRequest& request, const std::string& url,
                                           std::int64_t cap, const budget& limits) {
  const std::string head = "GET " + printable(url) + ": ";
  if (cancelRequested(limits.cancel)) return failWith("check canceled");
  if (over(limits)) return failWith(head + limits.expired);

  capturedBody captured;
  captured.cap = cap;
  captured.limits = &limits;
  httpOptions options;
  options.transport = request.Transport;
  options.caFile = request.CaFile;
  options.connectTimeoutMs = kConnectTimeoutMs;
  options.stallTimeoutMs = kStallTimeoutMs;
  options.minRateBytesPerSecond = kMinRateBytesPerSecond;
  options.deadline = limits.end;
  options.cancel = limits.cancel;
  hvu_http_sink sink{};
  sink.context = &captured;
  sink.on_response = onResponse;
  sink.on_body = onBody;
  auto got = httpGet(options, url, {"Cache-Control: no-cache"}, sink, "");
  if (captured.stopped == "check canceled" || cancelRequested(limits.cancel))
    return failWith("check canceled");
  if (!captured.stopped.empty()) return failWith(head + captured.stopped);
  // Given up at the mirror's end, by the transport or by httpGet: the check's words are
  // plainer.
  if (!got && over(limits)) return failWith(head + limits.expired);
  if (!got) {
    const std::string& theirs = got.error().message;
    return failWith(theirs.starts_with("GET ") ? theirs : head + theirs);
  }
  if (captured.status != 200) return failWith(head + "status " + std::to_string(captured.status));
  return std::move(captured.body);
}

// One mirror's feed, trusted, with every release's URLs made absolute (or its fault noted).
struct mirrorFeed {
  std::size_t Mirror = 0;
  feed Feed;
  std::string Bytes;
  std::vector<std::string> UrlFaults;
  feedSigner Signer;
};

bootstrap::Result<mirrorFeed> fromMirror(const checkRequest& request, std::size_t mirror,
                                         const bootstrap::publicKey& key, const budget& limits) {
  const std::string& feedUrl = request.FeedUrls[mirror];
  std::string signatureUrl = request.SignatureUrls.empty() ? "" : request.SignatureUrls[mirror];
  if (signatureUrl.empty()) signatureUrl = defaultSignatureUrl(feedUrl);
  auto bytes = fetchCapped(request, feedUrl, kFeedCap, limits);
  if (!bytes) return std::unexpected(bytes.error());
  auto signature = fetchCapped(request, signatureUrl, kFeedSignatureCap, limits);
  if (!signature) return std::unexpected(signature.error());
  feedSigner signer;
  auto trusted =
      trustedFeed(*bytes, *signature, key, bootstrap::kBundleIdentifier, nowSeconds(),
                  request.MaxFeedLifetimeDays, request.MaxDelegationLifetimeDays, &signer);
  if (!trusted) return std::unexpected(trusted.error());
  mirrorFeed found{mirror, std::move(*trusted), std::move(*bytes), {}, std::move(signer)};
  found.UrlFaults = resolveFeedUrls(found.Feed, feedUrl);
  return found;
}

// Every mirror asked in turn, each within its share of what is left of the deadline. Fills
// `failures` (one per mirror, empty for those whose feed is trusted).
bootstrap::Result<std::vector<mirrorFeed>> askMirrors(const checkRequest& request,
                                                      const bootstrap::publicKey& key,
                                                      clock::time_point deadline,
                                                      const std::string& expired,
                                                      std::vector<std::string>& failures) {
  const std::size_t count = request.FeedUrls.size();
  failures.assign(count, "");
  std::vector<mirrorFeed> trusted;
  for (std::size_t i = 0; i < count; ++i) {
    if (cancelRequested(request.Cancel)) return failWith("check canceled");
    budget limits{deadline, expired, request.Cancel};
    const clock::time_point now = clock::now();
    if (i + 1 < count && now < deadline) {
      // A mirror that hangs or trickles cannot use the time of those after it.
      const auto share = (deadline - now) / static_cast<long>(count - i);
      limits.end = now + share;
      limits.expired = "its share (" +
                       std::to_string(std::chrono::ceil<std::chrono::milliseconds>(share).count()) +
                       " ms) of the check deadline of " + std::to_string(request.DeadlineMs) +
                       " ms passed";
    }
    auto found = fromMirror(request, i, key, limits);
    if (found) {
      trusted.push_back(std::move(*found));
    } else if (found.error().message == "check canceled") {
      return std::unexpected(found.error());
    } else {
      failures[i] = found.error().message;
    }
  }
  return trusted;
}

// The text when no mirror's feed was used.
std::string everyFailure(const checkRequest& request, const std::vector<std::string>& failures) {
  if (failures.size() == 1) return failures[0];
  std::string text = "every feed URL failed: ";
  for (std::size_t i = 0; i < failures.size(); ++i)
    text += (i > 0 ? "; " : "") + printable(request.FeedUrls[i]) + ": " + failures[i];
  return text;
}

}  // namespace

std::string defaultSignatureUrl(const std::string& feedUrl) {
  const std::size_t tail = feedUrl.find_first_of("?#");
  if (tail == std::string::npos) return feedUrl + ".sig";
  return feedUrl.substr(0, tail) + ".sig" + feedUrl.substr(tail);
}

bootstrap::Status checkArguments(const checkRequest& request) {
  if (request.FeedUrls.empty()) return failWith("no feed URL");
  for (const std::string& url : request.FeedUrls)
    if (!httpsUrl(url)) return failWith("feed URL " + printable(url) + " is not https");
  if (!request.SignatureUrls.empty() && request.SignatureUrls.size() != request.FeedUrls.size())
    return failWith("one signature URL is needed per feed URL");
  for (const std::string& url : request.SignatureUrls)
    if (!url.empty() && !httpsUrl(url))
      return failWith("signature URL " + printable(url) + " is not https");
  if (request.Channel.empty()) return failWith("no channel");
  // Relative, or reached through a link: refused as a job for it would be.
  if (!request.DataDirectory.starts_with('/')) return failWith("invalid data directory");
  auto resolved = bootstrap::resolveSymlinks(request.DataDirectory);
  if (!resolved || *resolved != bootstrap::cleanPath(request.DataDirectory))
    return failWith("invalid data directory");
  if (!bootstrap::validVersion(request.Installed))
    return failWith("installed version \"" + printable(request.Installed) +
                    "\" is not MAJOR.MINOR.PATCH");
  if (!request.System.empty() && !validSystemVersion(request.System))
    return failWith("macOS version \"" + printable(request.System) +
                    "\" is not a version such as 13.4");
  if (request.Transport.get == nullptr) return failWith("no transport");
  if (request.DeadlineMs < 1) return failWith("deadline_ms must be 1 or more");
  if (request.MaxFeedLifetimeDays < 1) return failWith("max_feed_lifetime_days must be 1 or more");
  if (request.MaxDelegationLifetimeDays < 1)
    return failWith("max_delegation_lifetime_days must be 1 or more");
  return {};
}

bootstrap::Result<checkResult> checkForUpdate(const checkRequest& request) {
  RETURN_IF_ERROR(checkArguments(request));
  auto key = bootstrap::decodePublicKey(bootstrap::kUpdateKeyPem);
  if (!key) return std::unexpected(key.error());
  auto installId = installIdentity(request.DataDirectory);
  if (!installId) return std::unexpected(installId.error());

  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(request.DeadlineMs);
  const std::string expired =
      "check deadline of " + std::to_string(request.DeadlineMs) + " ms passed";
  std::vector<std::string> failures;
  auto trusted = askMirrors(request, *key, deadline, expired, failures);
  if (!trusted) return std::unexpected(trusted.error());
  // The freshest first, in the order in which installs believe feeds: the newest delegation,
  // then the highest serial; of one place in that order, the first mirror listed. A feed
  // the release key signed itself stands where the delegation it carries puts it.
  std::stable_sort(trusted->begin(), trusted->end(), [](const mirrorFeed& a, const mirrorFeed& b) {
    const std::int64_t da = delegationSerialOf(a.Signer), db = delegationSerialOf(b.Signer);
    if (da != db) return da > db;
    return a.Feed.Serial > b.Feed.Serial;
  });
  const mirrorFeed* used = nullptr;
  for (const mirrorFeed& candidate : *trusted) {
    auto accepted =
        acceptSerial(request.DataDirectory, candidate.Feed, candidate.Bytes, nowSeconds(),
                     candidate.Signer, {deadline, request.Cancel, expired});
    if (accepted) {
      used = &candidate;
      break;
    }
    // Out of time or canceled (waiting for the kept serial, say): no other feed is tried.
    if (cancelRequested(request.Cancel)) return failWith("check canceled");
    if (clock::now() >= deadline) return std::unexpected(accepted.error());
    failures[candidate.Mirror] = accepted.error().message;
  }
  if (used == nullptr) return failWith(everyFailure(request, failures));

  // A failure record that cannot be read names no version.
  std::string failedVersion;
  hvu_failure failure{};
  if (hvu_read_failure(request.DataDirectory.c_str(), &failure, nullptr) == HVU_OK &&
      failure.present)
    failedVersion = failure.version;

  choice chosen = chooseRelease(
      used->Feed, {request.Channel, request.Installed, request.System, *installId, failedVersion},
      used->UrlFaults);
  return checkResult{std::move(chosen.Offer), std::move(chosen.Reason),
                     request.FeedUrls[used->Mirror], used->Feed.Serial, used->Feed.ExpiresAt};
}

}  // namespace client
