// What the download tests share: a signed release made on the spot, an HTTP server held in
// memory behind the transport interface that plays well or badly as a test tells it and
// records what it was asked, and the download request that points at it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "holvirac/update_fetch.h"

namespace testing_support {

// A release's files: the image (deterministic bytes), its manifest and signature.
struct signedRelease {
  std::string version;
  std::string image;
  std::string sha256;
  std::string manifest;
  std::string signature;
};

// A release of `version` with an image of `size` bytes whose content depends on `seed`.
signedRelease makeRelease(const std::string& version, std::int64_t size, int seed = 1);

// How the in-memory server answers a request for the image. Each request takes the next
// behaviour of the script; when the script is used up it serves normally.
enum class serve {
  normal,            // 200, or 206 for a range whose If-Range matches the ETag
  cutAfterHalf,      // sends half of what it would send, then the link drops
  truncated,         // a 200 or 206 that claims the whole length but ends 1000 bytes short
  longerWithLength,  // one byte more than the image, announced in Content-Length
  longerNoLength,    // one byte more than the image, no Content-Length
  rangeAs200,        // answers a range request with the whole image and 200
  wrongRange,        // answers a range request with 206 from one byte further on
  stall,             // the transport's stall limit ends the transfer before any byte
  unavailable,       // 503 with "Retry-After: 1"
  notFound,          // 404
  redirectToHttp,    // the transport refuses a redirect to http://
  gzip,              // 200 with "Content-Encoding: gzip"
};

struct recordedRequest {
  std::string url;
  std::vector<std::string> headers;
  bool has(const std::string& line) const;
};

struct releaseServer {
  std::mutex lock;
  std::string base = "https://updates.example";
  std::string mirrorBase;  // a second host that always answers 404 when non-empty
  std::string manifest, signature, image;
  std::string etag = "\"one\"";
  std::vector<serve> script;
  std::vector<recordedRequest> requests;

  void publish(const signedRelease& release);
  std::string url(const std::string& name) const { return base + "/" + name; }
  int imageRequests();
  hvu_transport transport();
};

// A request for `release` from the server at `server.base`, small retry bounds.
struct downloadCall {
  std::string dataDirectory;
  std::string version, sha256, manifestUrl, signatureUrl, imageUrl;
  std::int64_t size = 0;
  std::vector<hvu_download_source> sources;
  hvu_transport transport{};
  hvu_download_request request{};
  volatile int cancel = 0;

  downloadCall(const std::string& data, const signedRelease& release, releaseServer& server);
  // Rebuilds `request` after a field above changed.
  void refresh();
  hvu_status run(hvu_download& result, hvu_error& error);
};

}  // namespace testing_support
