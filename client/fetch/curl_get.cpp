// Each call makes its own easy handle and drives it from a multi handle of its own: the
// loop wakes at least every kPollMs to look at the cancel flag and the stall clock, a finer
// grain than libcurl's low-speed limit (whole seconds). Redirects are followed here, not by
// libcurl, so that each hop's URL is checked and named in messages, and the body of a
// redirect never reaches the sink.
//
// libcurl's global initialisation happens inside curl_easy_init on first use; libcurl
// builds that report CURL_VERSION_THREADSAFE (7.84 and later on the platforms we build
// for) do it under a lock, so concurrent first calls from several threads are safe. We
// never call curl_global_cleanup: the process may use libcurl elsewhere.
#include "curl_get.h"

#include <curl/curl.h>
#include <strings.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "feed_url.h"
#include "response_headers.h"
#include "retry_policy.h"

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

// One hop's response as libcurl delivers it, shared with the callbacks.
struct hop {
  hvu_http_sink* sink = nullptr;
  CURL* easy = nullptr;
  std::vector<responseHeader> headers;
  bool redirect = false;   // the response is a redirect: its body is dropped
  bool delivered = false;  // the sink has the status and headers
  bool stopped = false;    // a sink callback asked to stop
  bool answering = false;  // some of the response has arrived
  bool requested = false;  // the request has gone out on a connection
  steadyClock::time_point lastByte = steadyClock::now();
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

size_t onHeader(char* data, size_t size, size_t count, void* context) {
  hop& h = *static_cast<hop*>(context);
  const size_t length = size * count;
  h.lastByte = steadyClock::now();
  h.answering = true;
  if (h.delivered) return length;  // trailers of a chunked body
  if (addHeaderLine(h.headers, {data, length}) != headerLine::end) return length;
  long status = 0;
  curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return length;  // an interim response; the real one follows
  if (isRedirect(status, h.headers)) {
    h.redirect = true;
    return length;
  }
  deliverResponse(h);
  return h.stopped ? 0 : length;
}

size_t onBody(char* data, size_t size, size_t count, void* context) {
  hop& h = *static_cast<hop*>(context);
  const size_t length = size * count;
  h.lastByte = steadyClock::now();
  if (h.redirect) return length;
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
  if (!ok) return failWith("GET " + std::string(request.url) + ": libcurl lacks a required option");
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
        return failWith("GET " + std::string(request.url) + ": libcurl lacks a required option");
      continue;
    }
    curl_slist* grown = curl_slist_append(list.get(), *line);
    if (grown == nullptr) return failWith("GET " + std::string(request.url) + ": out of memory");
    (void)list.release();
    list.reset(grown);
  }
  return {};
}

// Whether the hop has gone without a byte for too long. The stall clock starts when the
// request goes out; until then libcurl's connect timeout bounds the connection, and the
// two limits together are only a backstop.
bool stalled(CURL* easy, const hvu_http_request& request, hop& h) {
  if (!h.requested) {
    curl_off_t sentAt = 0;
    if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sentAt) == CURLE_OK && sentAt > 0) {
      h.requested = true;
      if (!h.answering) h.lastByte = steadyClock::now();
    }
  }
  auto limit = std::chrono::milliseconds(request.stall_timeout_ms);
  if (!h.requested && !h.answering) limit += std::chrono::milliseconds(request.connect_timeout_ms);
  return steadyClock::now() - h.lastByte > limit;
}

// Runs one hop to its end: done, failed, stalled or canceled.
Status runHop(CURLM* multi, CURL* easy, const hvu_http_request& request, const std::string& url,
              hop& h, const char* errorText) {
  auto fail = [&](const std::string& reason) { return failWith("GET " + url + ": " + reason); };
  for (;;) {
    int running = 0;
    if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK)
      return fail(curl_multi_strerror(code));
    if (running == 0) break;
    if (client::cancelRequested(request.cancel)) return fail("canceled");
    if (stalled(easy, request, h))
      return fail("stalled, no data for " + std::to_string(request.stall_timeout_ms) + " ms");
    if (CURLMcode code = curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr); code != CURLM_OK)
      return fail(curl_multi_strerror(code));
  }
  int left = 0;
  CURLcode result = CURLE_OK;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
  }
  // A response with no body has not been delivered yet.
  if (result == CURLE_OK && !h.delivered && !h.redirect) deliverResponse(h);
  if (h.stopped) {
    if (h.sink->error.message[0] != '\0') return failWith(h.sink->error.message);
    return fail("stopped by the receiver");
  }
  if (result != CURLE_OK)
    return fail(errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
  return {};
}

}  // namespace

Status curlGet(const hvu_http_request& request, hvu_http_sink& sink) {
  sink.error.message[0] = '\0';
  std::string url = request.url;
  if (!client::httpsUrl(url))
    return failWith("GET " + url + ": refused, only https:// URLs are fetched");
  easyHandle easy(curl_easy_init());
  multiHandle multi(curl_multi_init());
  if (!easy || !multi) return failWith("GET " + url + ": libcurl could not start a transfer");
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
      return failWith("GET " + url + ": libcurl could not start a transfer");
    Status done = runHop(multi.get(), easy.get(), request, url, h, errorText);
    curl_multi_remove_handle(multi.get(), easy.get());
    RETURN_IF_ERROR(done);
    if (!h.redirect) return {};
    char* next = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) return failWith("GET " + url + ": redirect without a usable Location");
    if (redirects == kMaxRedirects)
      return failWith("GET " + url + ": more than " + std::to_string(kMaxRedirects) + " redirects");
    if (!client::httpsUrl(next))
      return failWith("GET " + url + ": redirected to " + next +
                      ", refused, only https:// is followed");
    url = next;
  }
}

}  // namespace fetch
