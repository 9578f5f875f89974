// Each call makes its own easy handle and drives it from a multi handle of its own: the
// loop wakes at least every kPollMs to look at the cancel flag and the clocks of the time
// bounds, a finer grain than libcurl's low-speed limit (whole seconds), and one that names
// the bound in its message. Redirects are followed here, not by libcurl, so that each hop's
// URL is checked and named in messages; a redirect's transfer ends with its header block, so
// its body is never read.
//
// libcurl's global initialisation happens inside curl_easy_init on first use; libcurl
// builds that report CURL_VERSION_THREADSAFE (7.84 and later on the platforms we build
// for) do it under a lock, so concurrent first calls from several threads are safe. We
// never call curl_global_cleanup: the process may use libcurl elsewhere.
#include "transport/curl_get.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "feed/feed_url.h"
#include "primitives/printable.h"
#include "transport/response_headers.h"
#include "transport/retry_policy.h"

namespace fetch {
namespace {

using bootstrap::failWith;
using bootstrap::Status;
using steadyClock = std::chrono::steady_clock;

constexpr long kPollMs = 50;
constexpr long kBufferBytes = 128 * 1024;

struct easyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct multiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct slistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using easyHandle = std::unique_ptr<CURL, easyDeleter>;
using multiHandle = std::unique_ptr<CURLM, multiDeleter>;
using headerList = std::unique_ptr<curl_slist, slistDeleter>;

// Text of a server or a URL as a message may carry it.
std::string shown(std::string_view text) { return bootstrap::printable(text); }

// One hop's response as libcurl delivers it, shared with the callbacks, and the clocks of
// the hop's bounds.
struct hop {
  hvu_http_sink* sink = nullptr;
  CURL* easy = nullptr;
  std::vector<responseHeader> headers;
  std::string failure;     // a bound a callback found broken
  bool redirect = false;   // the response is a redirect: its body is never read
  bool delivered = false;  // the sink has the status and headers
  bool stopped = false;    // a sink callback asked to stop
  bool requested = false;  // the request has gone out on a connection
  bool headed = false;     // the final header block (or a redirect's) is complete
  int interim = 0;         // 1xx answers so far
  std::size_t headerBytes = 0;
  std::int64_t bytes = 0;      // header and body bytes received, the body as it came (encoded)
  std::int64_t bodyBytes = 0;  // body bytes handed to the body callback (decoded)
  steadyClock::time_point began = steadyClock::now();
  steadyClock::time_point requestedAt{};
  steadyClock::time_point lastByte = began;
  steadyClock::time_point windowStart{};  // the current window of the rate rule
  std::int64_t windowBytes = 0;           // `bytes` when it began
};

bool isRedirect(long status, const std::vector<responseHeader>& headers) {
  const bool code =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return code && findHeader(headers, "Location") != nullptr;
}

void deliverResponse(hop& h) {
  h.delivered = true;
  long status = 0;
  curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
  std::vector<hvu_http_header> view;
  view.reserve(h.headers.size());
  for (const responseHeader& header : h.headers)
    view.push_back({header.name.c_str(), header.value.c_str()});
  if (h.sink->on_response != nullptr &&
      h.sink->on_response(h.sink->context, status, view.data(), view.size()) != 0)
    h.stopped = true;
}

// Counts the bytes received: the body as libcurl counts it off the connection (a decoder may
// hold some back from the body callback, and they arrived all the same), or as the callback
// saw it when that is more.
void noteProgress(hop& h) {
  curl_off_t body = 0;
  if (curl_easy_getinfo(h.easy, CURLINFO_SIZE_DOWNLOAD_T, &body) != CURLE_OK) body = 0;
  const std::int64_t total =
      static_cast<std::int64_t>(h.headerBytes) + std::max<std::int64_t>(body, h.bodyBytes);
  if (total > h.bytes) {
    h.bytes = total;
    h.lastByte = steadyClock::now();
  }
}

// The header block is complete: from here the body's rules hold.
void headerBlockEnded(hop& h) {
  h.headed = true;
  noteProgress(h);
  h.windowStart = steadyClock::now();
  h.windowBytes = h.bytes;
}

// Stops the transfer from a callback with the reason `why`.
size_t refuse(hop& h, std::string why) {
  h.failure = std::move(why);
  return 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* context) {
  hop& h = *static_cast<hop*>(context);
  const size_t length = size * count;
  h.lastByte = steadyClock::now();
  // Trailers of a chunked body count too: they are header lines all the same.
  h.headerBytes += length;
  if (h.headerBytes > kMaxHeaderBytes)
    return refuse(h, "header block over " + std::to_string(kMaxHeaderBytes) + " bytes");
  if (h.delivered) return length;
  if (addHeaderLine(h.headers, {data, length}) != headerLine::end) return length;
  long status = 0;
  curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) {  // an interim response; the real one follows
    if (++h.interim > kMaxInterimResponses)
      return refuse(h, "more than " + std::to_string(kMaxInterimResponses) + " interim responses");
    return length;
  }
  headerBlockEnded(h);
  if (isRedirect(status, h.headers)) {
    // Where it leads is known now; its body may be endless, so the transfer ends here.
    h.redirect = true;
    return 0;
  }
  deliverResponse(h);
  return h.stopped ? 0 : length;
}

size_t onBody(char* data, size_t size, size_t count, void* context) {
  hop& h = *static_cast<hop*>(context);
  const size_t length = size * count;
  h.lastByte = steadyClock::now();
  h.bodyBytes += static_cast<std::int64_t>(length);
  if (h.redirect) return 0;
  if (!h.delivered) {
    deliverResponse(h);
    if (h.stopped) return 0;
  }
  if (h.sink->on_body != nullptr && length > 0 &&
      h.sink->on_body(h.sink->context, data, length) != 0) {
    h.stopped = true;
    return 0;
  }
  return length;
}

// Sets the options every hop shares. Certificate checks are libcurl's defaults; they are
// set anyway so that no default of some other build can turn them off.
Status configure(CURL* easy, const hvu_http_request& request, curl_slist* headers, hop& h,
                 char* errorText) {
  bool ok = curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
  // A transfer given up while its name is still being resolved (a deadline, a cancel) does
  // not wait for libcurl's resolver thread, which a slow name server can hold for many
  // seconds: the thread finishes the lookup alone and frees what it holds.
  ok = ok && curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long{request.connect_timeout_ms}) ==
                 CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferBytes) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERDATA, &h) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEDATA, &h) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
  // The extra CA file replaces libcurl's bundle file; its CA directory (the system store
  // on Debian, /etc/ssl/certs) stays in use beside it.
  if (request.ca_file != nullptr)
    ok = ok && curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file) == CURLE_OK;
  if (!ok) return failWith("GET " + shown(request.url) + ": libcurl lacks a required option");
  return {};
}

// The request's extra header lines. An Accept-Encoding line becomes libcurl's own setting
// so that libcurl decodes what it asked for, and the sink sees (and counts) decoded bytes.
Status requestHeaders(CURL* easy, const hvu_http_request& request, headerList& list) {
  if (request.headers == nullptr) return {};
  for (const char* const* line = request.headers; *line != nullptr; ++line) {
    if (strncasecmp(*line, "Accept-Encoding:", 16) == 0) {
      std::string value = *line + 16;
      value.erase(0, value.find_first_not_of(" \t"));
      if (curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, value.c_str()) != CURLE_OK)
        return failWith("GET " + shown(request.url) + ": libcurl lacks a required option");
      continue;
    }
    curl_slist* grown = curl_slist_append(list.get(), *line);
    if (grown == nullptr) return failWith("GET " + shown(request.url) + ": out of memory");
    (void)list.release();
    list.reset(grown);
  }
  return {};
}

// Notes when the request has gone out: the header phase's clock starts then.
void noteRequest(hop& h) {
  if (h.requested) return;
  curl_off_t sentAt = 0;
  if (curl_easy_getinfo(h.easy, CURLINFO_PRETRANSFER_TIME_T, &sentAt) == CURLE_OK && sentAt > 0) {
    h.requested = true;
    h.requestedAt = steadyClock::now();
  }
}

// The first bound of time the GET has broken, or "". Until the request goes out, libcurl's
// connect timeout bounds the connection and the stall limit is only a backstop. Header lines
// reach us whole, so a block trickled a byte at a time shows no progress until a line ends:
// the whole block is bounded instead of the gaps between its bytes.
std::string brokenTimeBound(const hvu_http_request& request, steadyClock::time_point started,
                            hop& h) {
  using std::chrono::milliseconds;
  const auto now = steadyClock::now();
  // Runs on every wake-up of the transfer loop: texts are made only for a bound broken.
  auto stallMs = [&] { return std::to_string(request.stall_timeout_ms); };
  if (request.total_timeout_ms > 0 && now - started >= milliseconds(request.total_timeout_ms))
    return "deadline of " + std::to_string(request.total_timeout_ms) + " ms passed";
  noteRequest(h);
  noteProgress(h);
  if (!h.requested) {
    const milliseconds limit(std::int64_t{request.connect_timeout_ms} + request.stall_timeout_ms);
    return now - h.began > limit ? "stalled, no data for " + stallMs() + " ms" : "";
  }
  const milliseconds window(request.stall_timeout_ms);
  if (!h.headed)
    return now - h.requestedAt > window ? "header block not complete within " + stallMs() + " ms"
                                        : "";
  if (now - h.lastByte > window) return "stalled, no data for " + stallMs() + " ms";
  if (request.min_rate_bytes_per_second > 0 && now - h.windowStart >= window) {
    const std::int64_t wanted =
        std::int64_t{request.min_rate_bytes_per_second} * request.stall_timeout_ms;
    if ((h.bytes - h.windowBytes) * 1000 < wanted)
      return "less than " + std::to_string(request.min_rate_bytes_per_second) +
             " bytes a second for " + stallMs() + " ms";
    h.windowStart = now;
    h.windowBytes = h.bytes;
  }
  return "";
}

// Runs one hop to its end: done, failed, out of time or canceled.
Status runHop(CURLM* multi, const hvu_http_request& request, steadyClock::time_point started,
              const std::string& url, hop& h, const char* errorText) {
  auto fail = [&](const std::string& reason) {
    return failWith("GET " + shown(url) + ": " + reason);
  };
  for (;;) {
    if (client::cancelRequested(request.cancel)) return fail("canceled");
    if (std::string broken = brokenTimeBound(request, started, h); !broken.empty())
      return fail(broken);
    int running = 0;
    if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK)
      return fail(curl_multi_strerror(code));
    if (running == 0) break;
    if (CURLMcode code = curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr); code != CURLM_OK)
      return fail(curl_multi_strerror(code));
  }
  int left = 0;
  CURLcode result = CURLE_OK;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == h.easy)
      result = message->data.result;
  }
  if (!h.failure.empty()) return fail(h.failure);
  if (h.redirect) return {};  // ended on purpose after its header block
  // A response with no body has not been delivered yet.
  if (result == CURLE_OK && !h.delivered) deliverResponse(h);
  if (h.stopped) {
    if (h.sink->error.message[0] != '\0') return failWith(h.sink->error.message);
    return fail("stopped by the receiver");
  }
  if (result != CURLE_OK)
    return fail(shown(errorText[0] != '\0' ? errorText : curl_easy_strerror(result)));
  return {};
}

struct urlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// `location` read relative to `base`, by libcurl's URL parser; "" when either is no URL it
// takes (control bytes and blanks included).
std::string resolved(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, urlDeleter> parsed(curl_url());
  char* text = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(parsed.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
    return "";
  std::string url = text;
  curl_free(text);
  return url;
}

// The user and password `url` names, "" for none ("\n" between them, so that no pair of
// names reads as another).
std::string userAndPassword(const std::string& url) {
  std::unique_ptr<CURLU, urlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  std::string both;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, 0) == CURLUE_OK && text != nullptr) both += text;
    curl_free(text);
    both += '\n';
  }
  return both == "\n\n" ? "" : both;
}

// Where a redirect leads, when it may be followed.
Status nextHop(const std::string& url, const hop& h, int redirects, std::string& next) {
  const std::string from = "GET " + shown(url) + ": ";
  const std::string* location = findHeader(h.headers, "Location");
  const std::string target = resolved(url, location != nullptr ? *location : "");
  if (target.empty())
    return failWith(from + "redirect to \"" + shown(location != nullptr ? *location : "") +
                    "\", not a usable URL");
  if (redirects == kMaxRedirects)
    return failWith(from + "more than " + std::to_string(kMaxRedirects) + " redirects");
  if (!client::httpsUrl(target))
    return failWith(from + "redirected to " + shown(target) +
                    ", refused, only https:// is followed");
  // libcurl sends a URL's user and password as an Authorization header: a server may not
  // choose one for a request to wherever it sends us. A relative redirect keeps the
  // caller's own.
  const std::string credentials = userAndPassword(target);
  if (!credentials.empty() && credentials != userAndPassword(url))
    return failWith(from + "redirected to " + shown(target) +
                    ", refused, a redirect may not add a user or password");
  next = target;
  return {};
}

}  // namespace

Status curlGet(const hvu_http_request& request, hvu_http_sink& sink) {
  const steadyClock::time_point started = steadyClock::now();
  sink.error.message[0] = '\0';
  std::string url = request.url;
  if (!client::httpsUrl(url))
    return failWith("GET " + shown(url) + ": refused, only https:// URLs are fetched");
  easyHandle easy(curl_easy_init());
  multiHandle multi(curl_multi_init());
  if (!easy || !multi)
    return failWith("GET " + shown(url) + ": libcurl could not start a transfer");
  char errorText[CURL_ERROR_SIZE] = {};
  hop h;
  headerList headers;
  RETURN_IF_ERROR(requestHeaders(easy.get(), request, headers));
  RETURN_IF_ERROR(configure(easy.get(), request, headers.get(), h, errorText));
  for (int redirects = 0;; ++redirects) {
    h = hop{};
    h.sink = &sink;
    h.easy = easy.get();
    errorText[0] = '\0';
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK)
      return failWith("GET " + shown(url) + ": libcurl could not start a transfer");
    Status done = runHop(multi.get(), request, started, url, h, errorText);
    curl_multi_remove_handle(multi.get(), easy.get());
    RETURN_IF_ERROR(done);
    if (!h.redirect) return {};
    std::string next;
    RETURN_IF_ERROR(nextHop(url, h, redirects, next));
    url = std::move(next);
  }
}

}  // namespace fetch
