/*
 * Plays a release server held in memory behind the transport interface, builds signed releases,
 * and prepares download requests for tests. releaseGet records each request under the server's
 * lock, picks an answer from the URL and the front of the matching script, then hands it to
 * delivered, which feeds the sink outside the lock. downloadCall keeps the strings that its
 * hvu_download_request points into, and refresh must run after any of them changes.
 * publishedRelease writes the same three files under a document root so that real HTTPS servers
 * can serve them.
 */
#include "download_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "../verify/signing_support.h"
#include "support/https_server.h"
#include "support/test_support.h"

namespace testing_support {
namespace {

// Bodies go to the sink in pieces of this size; a 1200000-byte image takes 74 calls, the last of
// 3968 bytes.
constexpr std::size_t kPiece = 16384;

using headerList = std::vector<std::pair<std::string, std::string>>;

struct answer {
  long status = 200;
  headerList headers;
  std::string body;
  std::size_t cutAt = std::string::npos;  // the link drops after this many body bytes
};

answer reply(long status, headerList headers, std::string body) {
  answer result;
  result.status = status;
  result.headers = std::move(headers);
  result.body = std::move(body);
  return result;
}

// A null error is ignored; snprintf truncates the text to the buffer and terminates it.
void setError(hvu_error* error, const std::string& text) {
  if (error == nullptr) return;
  std::snprintf(error->message, sizeof error->message, "%s", text.c_str());
}

hvu_status delivered(const answer& response, const hvu_http_request& request, hvu_http_sink& sink,
                     hvu_error* error) {
  std::vector<hvu_http_header> headers;
  for (const auto& [name, value] : response.headers)
    headers.push_back({name.c_str(), value.c_str()});
  // Prefers the message the sink wrote into its own error, so the caller sees why the sink
  // stopped.
  const auto stopped = [&] {
    setError(error, sink.error.message[0] != '\0' ? sink.error.message : "stopped by the sink");
    return HVU_FAILED;
  };
  if (sink.on_response(sink.context, response.status, headers.data(), headers.size()) != 0)
    return stopped();
  const std::size_t end = std::min(response.cutAt, response.body.size());
  // The cancel flag is checked before every piece, so a cancel takes effect within at most one
  // piece of delivery.
  for (std::size_t at = 0; at < end; at += kPiece) {
    if (request.cancel != nullptr && *request.cancel != 0) {
      setError(error, "canceled");
      return HVU_FAILED;
    }
    if (sink.on_body(sink.context, response.body.data() + at, std::min(kPiece, end - at)) != 0)
      return stopped();
  }
  // A cut answer delivers its first cutAt bytes without error and only then fails, as a dropped
  // connection would.
  if (end < response.body.size()) {
    setError(error, "connection reset by peer");
    return HVU_FAILED;
  }
  return HVU_OK;
}

// Matches the exact case-sensitive prefix "Name: " and returns the first such line, or an empty
// string when there is none.
std::string headerOf(const recordedRequest& request, const std::string& name) {
  for (const std::string& line : request.headers) {
    if (line.starts_with(name + ": ")) return line.substr(name.size() + 2);
  }
  return "";
}

answer imageAnswer(releaseServer& server, const recordedRequest& request, serve how,
                   const std::string& image) {
  const std::string range = headerOf(request, "Range");
  // A range is honoured only alongside an If-Range equal to the current ETag; a Range without one
  // gets the whole image with 200.
  const bool ranged = range.starts_with("bytes=") && headerOf(request, "If-Range") == server.etag;
  const std::size_t from = ranged ? std::stoul(range.substr(6)) : 0;
  const std::string total = std::to_string(image.size());
  answer whole = reply(200, {{"ETag", server.etag}, {"Content-Length", total}}, image);
  // For "Range: bytes=600000-" on a 1200000-byte image this gives 206, "Content-Range: bytes
  // 600000-1199999/1200000" and Content-Length 600000.
  answer part = reply(206,
                      {{"ETag", server.etag},
                       {"Content-Range", "bytes " + std::to_string(from) + "-" +
                                             std::to_string(image.size() - 1) + "/" + total},
                       {"Content-Length", std::to_string(image.size() - from)}},
                      image.substr(from));
  answer normal = ranged ? part : whole;
  switch (how) {
    case serve::normal:
      return normal;
    case serve::cutAfterHalf:
      // Half of whatever would be sent: 600000 bytes of a whole 1200000-byte image, or 300000 of a
      // 206 that starts at 600000.
      normal.cutAt = normal.body.size() / 2;
      return normal;
    case serve::truncated:
      // Keeps the Content-Length of the full answer while the body ends 1000 bytes early.
      normal.body.resize(normal.body.size() - 1000);
      return normal;
    case serve::gzip:
      return reply(200, {{"Content-Encoding", "gzip"}, {"ETag", server.etag}}, image);
    case serve::portal:
      return reply(200, {{"Content-Length", "22"}, {"ETag", "\"portal\""}},
                   "<html>sign in</html>\r\n");
    case serve::portalNoLength:
      return reply(200, {{"ETag", "\"portal\""}}, "<html>sign in</html>\r\n");
    case serve::escapeEncoding:
      return reply(200, {{"Content-Encoding", "\x1b]0;owned\x07\x1b[2J"}}, image);
  }
  // Reached only for script values that the switch above does not handle, which are served as
  // normal.
  return normal;
}

hvu_status releaseGet(void* context, const hvu_http_request* request, hvu_http_sink* sink,
                      hvu_error* error) {
  auto& server = *static_cast<releaseServer*>(context);
  recordedRequest seen{request->url, {}};
  for (const char* const* line = request->headers; line != nullptr && *line != nullptr; ++line)
    seen.headers.emplace_back(*line);
  answer response;
  {
    // The lock is released before delivery, so sink callbacks that send another request through
    // this server do not block on it.
    std::lock_guard<std::mutex> hold(server.lock);
    server.requests.push_back(seen);
    const std::string url = request->url;
    // Checked first, so setting mirrorBase to base turns every request into a 404.
    if (!server.mirrorBase.empty() && url.starts_with(server.mirrorBase)) {
      response = reply(404, {}, "no such mirror");
    } else if (url == server.url("manifest.json")) {
      response = reply(200, {}, server.manifest);
    } else if (url == server.url("manifest.sig")) {
      response = reply(200, {}, server.signature);
    } else if (url == server.url("image.dmg")) {
      serve how = serve::normal;
      // Each image request takes the next script entry; once the script is empty, answers are
      // normal.
      if (!server.script.empty()) {
        how = server.script.front();
        server.script.erase(server.script.begin());
      }
      response = imageAnswer(server, seen, how, server.image);
    } else if (url == server.url("patch.zst") && !server.patch.empty()) {
      serve how = serve::normal;
      if (!server.patchScript.empty()) {
        how = server.patchScript.front();
        server.patchScript.erase(server.patchScript.begin());
      }
      response = imageAnswer(server, seen, how, server.patch);
    } else {
      response = reply(404, {}, "not found");
    }
  }
  return delivered(response, *request, *sink, error);
}

}  // namespace

// Seed 0 gives the repeating pattern i % 251; any other seed takes the top byte of a linear
// congruential state started from the seed, so equal seeds give equal bytes.
std::string deterministicBytes(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(seed == 0 ? i % 251 : state >> 24);
  }
  return bytes;
}

signedRelease makeRelease(const std::string& version, std::int64_t size, int seed) {
  return makeReleaseOf(version, deterministicBytes(static_cast<std::size_t>(size), seed));
}

signedRelease makeReleaseOf(const std::string& version, const std::string& image) {
  const std::size_t size = image.size();
  signedRelease release;
  release.version = version;
  release.image = image;
  release.sha256 = sha256Hex(release.image);
  // One x64 artifact whose size and SHA-256 are those of the image, signed with the test private
  // key.
  release.manifest = R"({"version":")" + version +
                     R"(","artifacts":[{"arch":"x64","file":"Holvirac-)" + version +
                     R"(-macOS-x64.dmg","bytes":)" + std::to_string(size) + R"(,"sha256":")" +
                     release.sha256 + R"("}]})";
  release.signature = ed25519Sign(testPrivateKeyPem(), release.manifest);
  return release;
}

bool recordedRequest::has(const std::string& line) const {
  return std::find(headers.begin(), headers.end(), line) != headers.end();
}

void releaseServer::publish(const signedRelease& release) {
  std::lock_guard<std::mutex> hold(lock);
  manifest = release.manifest;
  signature = release.signature;
  image = release.image;
}

// Counts recorded requests whose URL ends in /image.dmg, on any host including a mirror.
int releaseServer::imageRequests() {
  std::lock_guard<std::mutex> hold(lock);
  return static_cast<int>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
    return r.url.ends_with("/image.dmg");
  }));
}

// The server itself is the context, so it must outlive every use of the returned transport.
hvu_transport releaseServer::transport() { return hvu_transport{this, releaseGet}; }

downloadCall::downloadCall(const std::string& data, const signedRelease& release,
                           releaseServer& server)
    : dataDirectory(data),
      version(release.version),
      sha256(release.sha256),
      manifestUrl(server.url("manifest.json")),
      signatureUrl(server.url("manifest.sig")),
      imageUrl(server.url("image.dmg")),
      size(static_cast<std::int64_t>(release.image.size())),
      transport(server.transport()) {
  // sources holds c_str pointers into this object's own strings, so the object must stay in place
  // and refresh must follow any change to those strings.
  sources.push_back({manifestUrl.c_str(), signatureUrl.c_str(), imageUrl.c_str()});
  refresh();
}

downloadCall::downloadCall(const std::string& data, const signedRelease& release,
                           const std::vector<std::vector<std::string>>& mirrors)
    : dataDirectory(data),
      version(release.version),
      sha256(release.sha256),
      size(static_cast<std::int64_t>(release.image.size())),
      caFile(testing_support::caFile()) {
  // The URLs are taken in threes (manifest, signature, image) and a trailing group of fewer than
  // three is dropped; with no transport, requests go through the real client using caFile.
  urls.reserve(mirrors.size() * 3);
  for (const auto& mirror : mirrors) {
    for (const std::string& url : mirror) urls.push_back(url);
  }
  for (std::size_t i = 0; i + 2 < urls.size(); i += 3)
    sources.push_back({urls[i].c_str(), urls[i + 1].c_str(), urls[i + 2].c_str()});
  refresh();
}

void downloadCall::refresh() {
  // Zeroing first leaves every field not set here, such as progress, at its zero value.
  request = hvu_download_request{};
  request.data_directory = dataDirectory.c_str();
  request.version = version.c_str();
  request.size = size;
  request.sha256 = sha256.c_str();
  request.sources = sources.data();
  request.source_count = sources.size();
  // A default transport, with get null, means no custom transport is passed.
  request.transport = transport.get != nullptr ? &transport : nullptr;
  request.ca_file = caFile.empty() ? nullptr : caFile.c_str();
  request.attempts = 3;
  request.retry_after_cap_ms = 2000;
  request.cancel = &cancel;
}

hvu_status downloadCall::run(hvu_download& result, hvu_error& error) {
  return hvu_download_update(&request, &result, &error);
}

publishedRelease::publishedRelease(const std::string& tag)
    : release(makeRelease("1.1.0", 1200000, 0)),
      name("download-" + tag + "-" + std::to_string(::getpid())),
      root(documentRoot() + "/" + name) {
  ::mkdir(root.c_str(), 0755);
  writeFile(root + "/manifest.json", release.manifest);
  writeFile(root + "/manifest.sig", release.signature);
  writeFile(root + "/image.dmg", release.image);
}

publishedRelease::~publishedRelease() { shell("rm -rf '" + root + "'"); }

std::vector<std::string> publishedRelease::onNginx(const std::string& folder) const {
  // An empty folder means this release's own directory.
  const std::string base = baseUrl() + "/" + (folder.empty() ? name : folder) + "/";
  return {base + "manifest.json", base + "manifest.sig", base + "image.dmg"};
}

std::vector<std::string> publishedRelease::faultImage(const std::string& imagePath) const {
  auto urls = onNginx();
  // Only the image, index 2, comes from the fault server; the manifest and signature stay on the
  // regular server.
  urls[2] = faultServerUrl() + imagePath;
  return urls;
}

std::string publishedRelease::faultFile(const std::string& query) const {
  return "/file/" + name + "/image.dmg" + query;
}

}  // namespace testing_support
