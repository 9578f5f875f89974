// The libcurl transport against a real nginx and the fault server, both on 127.0.0.1.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download_support.h"
#include "holvirac/update_fetch.h"
#include "https_server.h"
#include "primitives/hex.h"
#include "test_support.h"
#include "transport/http_exchange.h"

namespace {

using namespace testing_support;

// What a sink saw: the responses (there must be one) and the body, and in which order.
struct received {
  int responses = 0;
  bool bodyBeforeResponse = false;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t cap = 0;                   // stop once the body would pass this many bytes (0: no cap)
  bool stopOnResponse = false;      // stop as soon as the response arrives
  std::function<void()> responded;  // called when the response arrives, if set
  hvu_http_sink sink{};

  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers)
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return "(none)";
  }
};

int onResponse(void* context, long status, const hvu_http_header* headers, size_t count) {
  auto& r = *static_cast<received*>(context);
  ++r.responses;
  r.status = status;
  r.headers.clear();
  for (size_t i = 0; i < count; ++i) r.headers.emplace_back(headers[i].name, headers[i].value);
  if (r.responded) r.responded();
  if (r.stopOnResponse) {
    std::strcpy(r.sink.error.message, "not wanted");
    return 1;
  }
  return 0;
}

int onBody(void* context, const void* bytes, size_t size) {
  auto& r = *static_cast<received*>(context);
  if (r.responses == 0) r.bodyBeforeResponse = true;
  if (r.cap != 0 && r.body.size() + size > r.cap) {
    std::snprintf(r.sink.error.message, sizeof r.sink.error.message, "body over %zu bytes", r.cap);
    return 1;
  }
  r.body.append(static_cast<const char*>(bytes), size);
  return 0;
}

struct getOptions {
  std::string ca = caFile();
  std::vector<std::string> headers;
  int connectMs = 5000;
  int stallMs = 5000;
  int totalMs = 0;
  int minRate = 0;
  size_t cap = 0;
  bool stopOnResponse = false;
  std::function<void()> responded;
};

getOptions stall(int ms) {
  getOptions o;
  o.stallMs = ms;
  return o;
}
getOptions rateOver(int bytesPerSecond, int windowMs) {
  getOptions o;
  o.minRate = bytesPerSecond;
  o.stallMs = windowMs;
  return o;
}
getOptions within(int totalMs) {
  getOptions o;
  o.totalMs = totalMs;
  return o;
}
getOptions connectWithin(int ms) {
  getOptions o;
  o.connectMs = ms;
  return o;
}
getOptions capped(size_t bytes) {
  getOptions o;
  o.cap = bytes;
  return o;
}
getOptions trusting(std::string ca) {
  getOptions o;
  o.ca = std::move(ca);
  return o;
}
getOptions sending(std::vector<std::string> headers) {
  getOptions o;
  o.headers = std::move(headers);
  return o;
}
getOptions stoppingOnResponse() {
  getOptions o;
  o.stopOnResponse = true;
  return o;
}

std::string hexOf(std::string_view bytes) {
  return bootstrap::hexEncoded(
      {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

struct outcome {
  hvu_status status = HVU_FAILED;
  std::string message;
  received got;
};

// One GET through the shipped transport, bounded by the test itself: a call that has not
// returned after 30 s fails the test (and is then canceled, so that the test can end).
outcome get(const std::string& url, const getOptions& options = {},
            volatile int* cancel = nullptr) {
  outcome o;
  o.got.cap = options.cap;
  o.got.stopOnResponse = options.stopOnResponse;
  o.got.responded = options.responded;
  o.got.sink = {&o.got, onResponse, onBody, {}};
  std::vector<const char*> lines;
  for (const std::string& line : options.headers) lines.push_back(line.c_str());
  lines.push_back(nullptr);
  volatile int ownCancel = 0;
  volatile int* flag = cancel != nullptr ? cancel : &ownCancel;
  hvu_http_request request{
      url.c_str(),       lines.data(),    options.ca.empty() ? nullptr : options.ca.c_str(),
      options.connectMs, options.stallMs, flag,
      options.totalMs,   options.minRate};
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread worker([&] {
    hvu_error error{};
    hvu_transport transport = hvu_curl_transport();
    o.status = transport.get(transport.context, &request, &o.got.sink, &error);
    o.message = error.message;
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
      ADD_FAILURE() << "GET " << url << " still running after 30 s";
      __atomic_store_n(flag, 1, __ATOMIC_RELEASE);
    }
  }
  worker.join();
  return o;
}

TEST(Transport, LibcurlInitialisesThreadSafely) {
  // The transport lets curl_easy_init do libcurl's global set-up, from any thread.
  EXPECT_NE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_THREADSAFE, 0);
}

TEST(Transport, GetsAFileFromNginxWithItsHeadersFirst) {
  const std::string content = deterministicBytes(700 * 1024 + 3, 0);
  std::filesystem::create_directories(documentRoot() + "/transport");
  writeFile(documentRoot() + "/transport/image.bin", content);
  const std::string url = baseUrl() + "/transport/image.bin";

  const outcome whole = get(url);
  ASSERT_EQ(whole.status, HVU_OK) << whole.message;
  EXPECT_EQ(whole.message, "");
  EXPECT_EQ(whole.got.responses, 1);
  EXPECT_FALSE(whole.got.bodyBeforeResponse);
  EXPECT_EQ(whole.got.status, 200);
  EXPECT_EQ(whole.got.header("content-length"), std::to_string(content.size()));
  EXPECT_EQ(whole.got.header("Content-Encoding"), "(none)");
  EXPECT_TRUE(whole.got.body == content);

  // A range tied to the ETag continues where a partial file ends.
  const std::string etag = whole.got.header("ETag");
  ASSERT_NE(etag, "(none)");
  const outcome rest = get(url, sending({"Range: bytes=500000-", "If-Range: " + etag}));
  ASSERT_EQ(rest.status, HVU_OK) << rest.message;
  EXPECT_EQ(rest.got.status, 206);
  EXPECT_EQ(rest.got.header("Content-Range"), "bytes 500000-" + std::to_string(content.size() - 1) +
                                                  "/" + std::to_string(content.size()));
  EXPECT_TRUE(rest.got.body == content.substr(500000));

  // Asked for, an encoding is decoded before the sink sees the body.
  const outcome gzipped = get(url, sending({"Accept-Encoding: gzip"}));
  ASSERT_EQ(gzipped.status, HVU_OK) << gzipped.message;
  EXPECT_EQ(gzipped.got.header("Content-Encoding"), "gzip");
  EXPECT_TRUE(gzipped.got.body == content);

  // A 404 is a whole response too: the caller judges the status.
  const outcome missing = get(baseUrl() + "/transport/none");
  EXPECT_EQ(missing.status, HVU_OK) << missing.message;
  EXPECT_EQ(missing.got.status, 404);
}

TEST(Transport, SendsTheHeadersAskedForAndNoAcceptEncoding) {
  const std::string target = "/bytes?size=10&key=request-headers";
  const outcome got = get(faultServerUrl() + target, sending({"Cache-Control: no-cache"}));
  ASSERT_EQ(got.status, HVU_OK) << got.message;
  const outcome log = get(faultServerUrl() + "/requests");
  ASSERT_EQ(log.status, HVU_OK) << log.message;
  EXPECT_NE(log.got.body.find("{\"target\": \"" + target +
                              "\", \"range\": null, \"if_range\": null, \"accept_encoding\": null, "
                              "\"cache_control\": \"no-cache\"}"),
            std::string::npos)
      << log.got.body;
}

TEST(Transport, FollowsUpToFiveRedirectsAndDeliversOnlyTheLastResponse) {
  const outcome five = get(faultServerUrl() + "/redirects?n=5");
  ASSERT_EQ(five.status, HVU_OK) << five.message;
  EXPECT_EQ(five.got.responses, 1);
  EXPECT_EQ(five.got.status, 200);
  EXPECT_EQ(five.got.header("Location"), "(none)");
  EXPECT_EQ(five.got.body, "arrived");
}

// A redirect's body is not read: this one never ends.
TEST(Transport, RedirectBodiesAreNotRead) {
  const outcome got = get(faultServerUrl() + "/redirect-endless?to=/bytes%3Fsize%3D5");
  ASSERT_EQ(got.status, HVU_OK) << got.message;
  EXPECT_EQ(got.got.status, 200);
  EXPECT_EQ(got.got.body, deterministicBytes(5, 0));
}

// The bounds leave room for what an honest server sends.
TEST(Transport, AnswersWithinTheBoundsAreDelivered) {
  const std::string faults = faultServerUrl();
  struct row {
    const char* name;
    std::string url;
    getOptions options;
    std::string body;
  } rows[] = {
      {"five interim answers", faults + "/interim?n=5", {}, "arrived"},
      {"a header block of 60000 bytes", faults + "/big-headers?bytes=60000", {}, "arrived"},
      // Ten times the rate asked for, over a few windows.
      {"a slow body above the minimum rate", faults + "/trickle?part=body&interval=0.01&size=400",
       rateOver(10, 1500), deterministicBytes(400, 0)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const outcome got = get(r.url, r.options);
    ASSERT_EQ(got.status, HVU_OK) << got.message;
    EXPECT_EQ(got.got.status, 200);
    EXPECT_TRUE(got.got.body == r.body);
  }
}

TEST(Transport, ServerErrorsAreResponsesWithTheirHeaders) {
  const outcome got = get(faultServerUrl() + "/unavailable?retry_after=7");
  ASSERT_EQ(got.status, HVU_OK) << got.message;
  EXPECT_EQ(got.got.responses, 1);
  EXPECT_EQ(got.got.status, 503);
  EXPECT_EQ(got.got.header("Retry-After"), "7");
}

TEST(Transport, ExtraCaFileIsNeededAndHonoured) {
  const outcome without = get(baseUrl() + "/", trusting(""));
  EXPECT_EQ(without.status, HVU_FAILED);
  EXPECT_EQ(
      without.message,
      "GET " + baseUrl() + "/: SSL certificate problem: unable to get local issuer certificate");
  const outcome other = get(faultServerOtherCaUrl() + "/bytes?size=5", trusting(otherCaFile()));
  EXPECT_EQ(other.status, HVU_OK) << other.message;
  EXPECT_EQ(other.got.body, deterministicBytes(5, 0));
}

// Every hostile answer ends the call soon, with a message naming the URL and the reason.
TEST(Transport, HostileServersFailWithAClearError) {
  const std::string faults = faultServerUrl();
  const std::string port = faults.substr(faults.rfind(':') + 1);
  const std::string escapedLocation = "http://127.0.0.1/\xff\xc3(";
  const std::string unparsedLocation = "https://127.0.0.1/\x1b]0;owned\x07\x1b[2J";
  struct row {
    const char* name;
    std::string url;
    getOptions options;
    std::string message;
  } rows[] = {
      {"truncated body",
       faults + "/truncated?size=1000&sent=400",
       {},
       "GET " + faults +
           "/truncated?size=1000&sent=400: transfer closed with 600 bytes remaining to read"},
      {"stall after the headers", faults + "/stall?seconds=30", stall(300),
       "GET " + faults + "/stall?seconds=30: stalled, no data for 300 ms"},
      {"stall before the headers", faults + "/stall?when=headers&seconds=30", stall(300),
       "GET " + faults + "/stall?when=headers&seconds=30: header block not complete within 300 ms"},
      {"header block trickled, data arriving all the while",
       faults + "/trickle?part=headers&interval=0.1", stall(1000),
       "GET " + faults +
           "/trickle?part=headers&interval=0.1: header block not complete within "
           "1000 ms"},
      {"body trickled below the minimum rate", faults + "/trickle?part=body&interval=0.05",
       rateOver(1000, 500),
       "GET " + faults +
           "/trickle?part=body&interval=0.05: less than 1000 bytes a second for "
           "500 ms"},
      {"deadline, the redirect before it included", faults + "/redirect?to=/trickle?part=body",
       within(1500), "GET " + faults + "/trickle?part=body: deadline of 1500 ms passed"},
      {"deadline before the TLS handshake ends", faultServerSilentUrl() + "/", within(1000),
       "GET " + faultServerSilentUrl() + "/: deadline of 1000 ms passed"},
      {"sixth interim answer",
       faults + "/interim?n=6",
       {},
       "GET " + faults + "/interim?n=6: more than 5 interim responses"},
      {"chunk extension without end: bytes, but no data", faults + "/chunk-junk", stall(1000),
       "GET " + faults + "/chunk-junk: stalled, no data for 1000 ms"},
      {"trailers without end",
       faults + "/endless-trailers",
       {},
       "GET " + faults + "/endless-trailers: header block over 65536 bytes"},
      {"header block over 64 KiB",
       faults + "/big-headers?bytes=70000",
       {},
       "GET " + faults + "/big-headers?bytes=70000: header block over 65536 bytes"},
      {"redirect to http:// with invalid UTF-8",
       faults + "/redirect-raw?hex=" + hexOf(escapedLocation),
       {},
       "GET " + faults + "/redirect-raw?hex=" + hexOf(escapedLocation) + ": redirected to " +
           "http://127.0.0.1/\\xff\\xc3(, refused, only https:// is followed"},
      {"redirect to a Location libcurl cannot parse, escape sequences shown",
       faults + "/redirect-raw?hex=" + hexOf(unparsedLocation),
       {},
       "GET " + faults + "/redirect-raw?hex=" + hexOf(unparsedLocation) +
           ": redirect to \"https://127.0.0.1/\\x1b]0;owned\\x07\\x1b[2J\", not a usable URL"},
      {"oversize chunked body", faults + "/unbounded?size=8000000&chunked=1", capped(1 << 20),
       "body over 1048576 bytes"},
      {"oversize body ended by the close", faults + "/unbounded?size=8000000&chunked=0",
       capped(1 << 20), "body over 1048576 bytes"},
      {"redirect to http://",
       faults + "/redirect-http",
       {},
       "GET " + faults + "/redirect-http: redirected to http://127.0.0.1:" + port +
           "/bytes, refused, only https:// is followed"},
      {"sixth redirect",
       faults + "/redirects?n=6",
       {},
       "GET " + faults + "/redirects?n=1: more than 5 redirects"},
      {"certificate from another CA",
       faultServerOtherCaUrl() + "/bytes",
       {},
       "GET " + faultServerOtherCaUrl() +
           "/bytes: SSL certificate problem: unable to get local issuer certificate"},
      {"certificate for another name",
       faultServerWrongNameUrl() + "/bytes",
       {},
       "GET " + faultServerWrongNameUrl() +
           "/bytes: SSL: no alternative certificate subject name matches target host name "
           "'127.0.0.1'"},
      {"http:// URL, refused before any connection",
       "http://127.0.0.1:" + port + "/bytes",
       {},
       "GET http://127.0.0.1:" + port + "/bytes: refused, only https:// URLs are fetched"},
      {"TLS handshake never answered", faultServerSilentUrl() + "/", connectWithin(300),
       "GET " + faultServerSilentUrl() + "/: SSL connection timeout"},
      {"sink stops at the response", faults + "/bytes", stoppingOnResponse(), "not wanted"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const outcome got = get(r.url, r.options);
    EXPECT_EQ(got.status, HVU_FAILED);
    EXPECT_EQ(got.message, r.message);
  }
}

// Header lines reach the sink as the server sent them, whatever they look like: a field
// whose name begins "HTTP/" is a field, not the start of another response.
TEST(Transport, AFieldNamedLikeAStatusLineHidesNoOtherField) {
  const std::string lines = "ETag: \"kept\"\r\nHTTP/1.1: not a status line\r\n";
  const outcome got = get(faultServerUrl() + "/raw-header?hex=" + hexOf(lines));
  ASSERT_EQ(got.status, HVU_OK) << got.message;
  EXPECT_EQ(got.got.header("ETag"), "\"kept\"");
  EXPECT_EQ(got.got.header("HTTP/1.1"), "not a status line");
  EXPECT_EQ(got.got.body, "arrived");
}

// A redirect cannot name a user or a password: libcurl would send them as an Authorization
// header to wherever the redirect leads.
TEST(Transport, ARedirectCannotAddAUserOrPassword) {
  const std::string faults = faultServerUrl();
  const std::string authority = faults.substr(std::string("https://").size());
  const std::string target = "https://someone:secret@" + authority + "/bytes?size=5&key=userinfo";
  std::string query = target;
  for (std::size_t at; (at = query.find_first_of("?&=")) != std::string::npos;)
    query.replace(at, 1, query[at] == '?' ? "%3F" : query[at] == '&' ? "%26" : "%3D");
  const std::string url = faults + "/redirect?to=" + query;
  const outcome got = get(url);
  EXPECT_EQ(got.status, HVU_FAILED);
  EXPECT_EQ(got.message, "GET " + url + ": redirected to " + target +
                             ", refused, a redirect may not add a user or password");
  const outcome log = get(faults + "/requests");
  EXPECT_EQ(log.got.body.find("key=userinfo"), std::string::npos) << log.got.body;
}

// The flag is set once the response has arrived: a transfer under way is stopped.
TEST(Transport, CancelFlagStopsATransferFromAnotherThread) {
  const std::string url = faultServerUrl() + "/stall?seconds=30";
  volatile int cancel = 0;
  std::mutex mutex;
  std::condition_variable changed;
  bool responded = false, returned = false;
  getOptions options = stall(60000);
  options.responded = [&] {
    std::lock_guard lock(mutex);
    responded = true;
    changed.notify_all();
  };
  std::thread canceler([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return responded || returned; });
    if (responded) __atomic_store_n(&cancel, 1, __ATOMIC_RELEASE);
  });
  const outcome got = get(url, options, &cancel);
  {
    std::lock_guard lock(mutex);
    returned = true;
    changed.notify_all();
  }
  canceler.join();
  EXPECT_EQ(got.got.responses, 1) << "canceled under way, after the response";
  EXPECT_EQ(got.status, HVU_FAILED);
  EXPECT_EQ(got.message, "GET " + url + ": canceled");

  const outcome before = get(url, stall(60000), &cancel);  // still set
  EXPECT_EQ(before.message, "GET " + url + ": canceled");
}

// A GET given up while libcurl's resolver thread still waits for the name (at its deadline,
// or canceled once the lookup of a redirect's host has begun) ends at once: nothing waits
// for the resolver. The driver runs in a process of its own under a resolver that answers
// only once the test lets it, after the GET returned.
TEST(Transport, AGetGivenUpWhileItsNameResolvesEndsAtOnce) {
  const std::string faults = faultServerUrl();
  const std::string slowUrl =
      "https://feed.slow.test:" + faults.substr(faults.rfind(':') + 1) + "/bytes";
  TempDir dir;
  const std::string parked = dir.path + "/parked", release = dir.path + "/release";
  struct row {
    const char* name;
    std::vector<std::string> arguments;
    std::string out;
  };
  const row rows[] = {
      {"deadline passed",
       {slowUrl, caFile(), "500"},
       "status 2\nmessage GET " + slowUrl + ": deadline of 500 ms passed\n"},
      {"canceled after a redirect",
       {faults + "/redirect?to=" + slowUrl, caFile(), "0", parked},
       "status 2\nmessage GET " + slowUrl + ": canceled\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(parked);
    std::filesystem::remove(release);
    const std::map<std::string, std::string> env = {{"LD_PRELOAD", TEST_SLOW_RESOLVER},
                                                    {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                                                    {"SLOW_NAME", "feed.slow.test"},
                                                    {"SLOW_PARKED", parked},
                                                    {"SLOW_RELEASE", release}};
    std::vector<std::string> argv = {TEST_TRANSPORT_DRIVER};
    argv.insert(argv.end(), r.arguments.begin(), r.arguments.end());
    processResult run;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread driver([&] {
      processResult got = runProgram(argv, env);
      std::lock_guard lock(mutex);
      run = std::move(got);
      done = true;
      changed.notify_all();
    });
    {
      std::unique_lock lock(mutex);
      // Bounded only so that a driver held by its resolver fails the test rather than hangs it.
      if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return done; }))
        ADD_FAILURE() << "the GET still waits for its resolver after 20 s";
    }
    writeFile(release, "");
    driver.join();
    EXPECT_TRUE(exists(parked)) << "the name was being resolved";
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, r.out);
  }
}

TEST(Transport, RefusesTimeoutsThatBoundNothing) {
  received got;
  got.sink = {&got, onResponse, onBody, {}};
  hvu_http_request request{"https://127.0.0.1:1/", nullptr, nullptr, 1000, 0, nullptr, 0, 0};
  hvu_error error{};
  hvu_transport transport = hvu_curl_transport();
  EXPECT_EQ(transport.get(transport.context, &request, &got.sink, &error), HVU_REFUSED);
  EXPECT_STREQ(error.message, "connect_timeout_ms and stall_timeout_ms must be positive");

  request.stall_timeout_ms = 1000;
  request.total_timeout_ms = -1;
  EXPECT_EQ(transport.get(transport.context, &request, &got.sink, &error), HVU_REFUSED);
  EXPECT_STREQ(error.message,
               "total_timeout_ms and min_rate_bytes_per_second must not be negative");
}

// The operation's deadline becomes each request's time limit; once it has passed, no
// request is made at all.
TEST(Transport, DeadlineOfTheOperationBoundsEachRequest) {
  const std::string target = "/bytes?size=10&key=deadline-passed";
  client::httpOptions options;
  options.transport = hvu_curl_transport();
  options.caFile = caFile();
  options.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  received got;
  got.sink = {&got, onResponse, onBody, {}};
  auto passed = client::httpGet(options, faultServerUrl() + target, {}, got.sink, "feed");
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().message,
            "feed: GET " + faultServerUrl() + target + ": deadline passed before the request");
  const outcome log = get(faultServerUrl() + "/requests");
  EXPECT_EQ(log.got.body.find(target), std::string::npos) << log.got.body;

  options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  client::smallBody small;
  const std::string slow = faultServerUrl() + "/trickle?part=body";
  auto cut = client::fetchedSmall(options, slow, 1 << 20, "feed", small);
  ASSERT_FALSE(cut);
  // The time left when the request began, whatever it is on this machine.
  EXPECT_THAT(cut.error().message,
              testing::AllOf(testing::StartsWith("feed: GET " + slow + ": deadline of "),
                             testing::EndsWith(" ms passed")));
}

// A transport built before the time limit and the rate existed sees them as 0: the shipped
// one with both taken away.
hvu_status olderTransportGet(void*, const hvu_http_request* request, hvu_http_sink* sink,
                             hvu_error* error) {
  hvu_http_request older = *request;
  older.total_timeout_ms = 0;
  older.min_rate_bytes_per_second = 0;
  const hvu_transport shipped = hvu_curl_transport();
  return shipped.get(shipped.context, &older, sink, error);
}

// A transport that keeps no bound at all and never looks at its cancel flag: it answers 200
// and then a byte every 20 ms for 20 s, stopping only when the sink says so.
hvu_status heedlessTransportGet(void*, const hvu_http_request*, hvu_http_sink* sink,
                                hvu_error* error) {
  if (sink->on_response(sink->context, 200, nullptr, 0) != 0) return HVU_FAILED;
  for (int i = 0; i < 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (sink->on_body(sink->context, "x", 1) != 0) return HVU_FAILED;
  }
  std::strcpy(error->message, "GET: ran its whole course");
  return HVU_FAILED;
}

// The library holds a request's deadline and minimum rate itself, whatever the transport
// keeps of them: through the pieces it refuses, and through the cancel flag it gives the
// transport when no piece comes at all.
TEST(Transport, HttpGetHoldsItsBoundsWhateverTheTransport) {
  const std::string faults = faultServerUrl();
  const hvu_transport older{nullptr, olderTransportGet};
  const hvu_transport heedless{nullptr, heedlessTransportGet};
  struct row {
    const char* name;
    hvu_transport transport;
    std::string url;
    int deadlineMs;  // 0: none
    int minRate;
    int stallMs;
    std::string prefix, suffix;  // of the message
  };
  const row rows[] = {
      {"older transport, nothing after the request", older,
       faults + "/stall?when=headers&seconds=30", 1000, 0, 60000,
       "feed: GET " + faults + "/stall?when=headers&seconds=30: deadline of ", " ms passed"},
      {"older transport, nothing after the headers", older, faults + "/stall?seconds=30", 1000, 0,
       60000, "feed: GET " + faults + "/stall?seconds=30: deadline of ", " ms passed"},
      {"older transport, a body below the rate", older, faults + "/trickle?part=body&interval=0.05",
       0, 1000, 500,
       "feed: GET " + faults +
           "/trickle?part=body&interval=0.05: less than 1000 bytes a second "
           "for 500 ms",
       ""},
      {"transport deaf to its cancel flag, a byte every 20 ms", heedless, "https://heedless.test/",
       1000, 0, 60000, "feed: GET https://heedless.test/: deadline of ", " ms passed"},
      {"transport deaf to its cancel flag, below the rate", heedless, "https://heedless.test/", 0,
       1000, 500, "feed: GET https://heedless.test/: less than 1000 bytes a second for 500 ms", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    client::httpOptions options;
    options.transport = r.transport;
    options.caFile = caFile();
    options.stallTimeoutMs = r.stallMs;
    options.minRateBytesPerSecond = r.minRate;
    if (r.deadlineMs > 0)
      options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(r.deadlineMs);
    client::smallBody small;
    auto got = client::fetchedSmall(options, r.url, 1 << 20, "feed", small);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message,
                testing::AllOf(testing::StartsWith(r.prefix), testing::EndsWith(r.suffix)));
  }
}

// The caller's cancel flag reaches a transport that delivers nothing: it is the transport's
// own flag that httpGet sets.
TEST(Transport, HttpGetPassesACancelOnToATransportThatDeliversNothing) {
  const std::string url = faultServerUrl() + "/stall?when=headers&seconds=30";
  client::httpOptions options;
  options.transport = {nullptr, olderTransportGet};
  options.caFile = caFile();
  options.stallTimeoutMs = 60000;
  volatile int cancel = 0;
  options.cancel = &cancel;
  std::thread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    __atomic_store_n(&cancel, 1, __ATOMIC_RELEASE);
  });
  client::smallBody small;
  auto got = client::fetchedSmall(options, url, 1 << 20, "feed", small);
  canceler.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "feed: GET " + url + ": canceled");
}

// Text from a server and URLs from redirects are escaped in every message.
TEST(Transport, ServerTextInMessagesIsEscaped) {
  client::httpOptions options;
  options.transport = hvu_curl_transport();
  options.caFile = caFile();
  client::smallBody small;
  const std::string url = baseUrl() + "/transport/\xff\xfe";
  auto missing = client::fetchedSmall(options, url, 1 << 20, "feed", small);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "feed: HTTP 404 from " + baseUrl() + "/transport/\\xff\\xfe");
}

// Several threads fetch at once, each with its own handles: nothing shared to race on.
TEST(Transport, ConcurrentGets) {
  const std::string content = deterministicBytes(200 * 1024, 0);
  std::filesystem::create_directories(documentRoot() + "/transport");
  writeFile(documentRoot() + "/transport/concurrent.bin", content);
  std::vector<outcome> outcomes(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outcomes.size(); ++i)
    threads.emplace_back([&, i] { outcomes[i] = get(baseUrl() + "/transport/concurrent.bin"); });
  for (std::thread& thread : threads) thread.join();
  for (const outcome& o : outcomes) {
    EXPECT_EQ(o.status, HVU_OK) << o.message;
    EXPECT_TRUE(o.got.body == content);
  }
}

}  // namespace
