/*
 * Builds feed JSON for tests, signs it with the test key, and answers HTTP requests from memory
 * instead of a network. feedText writes a feed whose issue and expiry times are offsets from the
 * current clock. serve stores a feed text under its URL and its signature under that URL plus
 * ".sig". transport pairs the server with serveFromMemory. For each request, serveFromMemory
 * records the URL and headers, calls onRequest, then passes the sink either a slow trickle or the
 * table's answer.
 */
#include "feed_support.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "../verify/signing_support.h"

namespace testing_support {
namespace {

// Current UTC time moved by `offset` seconds, in ISO 8601 form with a trailing Z; for example,
// -3600 gives the time one hour ago.
std::string utc(std::int64_t offset) {
  const std::time_t at =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + offset;
  std::tm parts{};
  gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

hvu_status serveFromMemory(void* context, const hvu_http_request* request, hvu_http_sink* sink,
                           hvu_error* error) {
  auto* server = static_cast<memoryServer*>(context);
  server->requested.push_back(request->url);
  std::vector<std::string> lines;
  // The header array ends with a null entry; a null array is recorded as an empty list.
  for (const char* const* h = request->headers; h != nullptr && *h != nullptr; ++h)
    lines.push_back(*h);
  server->headers.push_back(lines);
  if (server->onRequest) server->onRequest(request->url);
  const auto stoppedBySink = [&] {
    // If the sink set its own error message, that message is passed on; otherwise the error reads
    // "stopped".
    std::strcpy(error->message, sink->error.message[0] ? sink->error.message : "stopped");
    return HVU_FAILED;
  };
  // 12000 one-byte pieces at 5 ms each take about a minute. A sink returning nonzero ends the
  // trickle early, and a sink that accepts every byte still gets HVU_FAILED.
  if (server->trickled.contains(request->url)) {
    if (sink->on_response(sink->context, 200, nullptr, 0) != 0) return stoppedBySink();
    for (int piece = 0; piece < 12000; ++piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (sink->on_body(sink->context, " ", 1) != 0) return stoppedBySink();
    }
    std::strcpy(error->message, "trickled for a minute");
    return HVU_FAILED;
  }
  auto found = server->answers.find(request->url);
  // A URL missing from the table gets status 404 with the body "not found", delivered through the
  // same sink calls.
  const memoryServer::answer answer =
      found == server->answers.end() ? memoryServer::answer{404, "not found"} : found->second;
  const auto stopped = [&] {
    std::strcpy(error->message, sink->error.message[0] ? sink->error.message : "stopped");
    return HVU_FAILED;
  };
  if (sink->on_response(sink->context, answer.status, nullptr, 0) != 0) return stopped();
  // A 40000-byte body is delivered as pieces of 16384, 16384 and 7232 bytes.
  for (std::size_t at = 0; at < answer.body.size(); at += 16384) {
    const std::size_t size = std::min<std::size_t>(16384, answer.body.size() - at);
    if (sink->on_body(sink->context, answer.body.data() + at, size) != 0) return stopped();
  }
  return HVU_OK;
}

}  // namespace

std::string feedText(std::int64_t serial, const std::vector<feedRelease>& releases,
                     std::int64_t issuedOffset, std::int64_t expiresOffset,
                     const std::string& product) {
  std::string text = "{\"product\":\"" + product + "\",\"serial\":" + std::to_string(serial) +
                     ",\"issuedAt\":\"" + utc(issuedOffset) + "\",\"expiresAt\":\"" +
                     utc(expiresOffset) + "\",\"releases\":[";
  for (std::size_t i = 0; i < releases.size(); ++i) {
    const feedRelease& r = releases[i];
    text += i > 0 ? "," : "";
    // Manifest and signature URLs are relative paths under the version. The image size and digest
    // are fixed (1000000 bytes and 64 'a' characters) for every release.
    text += "{\"version\":\"" + r.version + "\",\"channel\":\"" + r.channel +
            "\",\"minimumOs\":\"" + r.minimumOs + "\",\"manifestUrl\":\"" + r.version +
            "/manifest.json\",\"signatureUrl\":\"" + r.version +
            "/manifest.sig\",\"imageUrl\":\"https://cdn.example/Holvirac-" + r.version +
            ".dmg\",\"imageBytes\":1000000,\"imageSha256\":\"" + std::string(64, 'a') +
            "\",\"rollout\":" + std::to_string(r.rollout) +
            ",\"critical\":" + (r.critical ? "true" : "false") +
            ",\"pulled\":" + (r.pulled ? "true" : "false") + ",\"notesUrl\":\"/notes/" + r.version +
            ".html\"}";
  }
  return text + "]}";
}

std::string feedSignature(const std::string& text) {
  return ed25519Sign(testPrivateKeyPem(), text);
}

void memoryServer::serve(const std::string& url, const std::string& text) {
  answers[url] = {200, text};
  // Storing the signature beside the feed lets a check fetch both from the same table.
  answers[url + ".sig"] = {200, feedSignature(text)};
}

// The server passes itself as the context, so it must outlive every use of the returned transport.
hvu_transport memoryServer::transport() { return hvu_transport{this, serveFromMemory}; }

}  // namespace testing_support
