// Feeds for the check's tests: written, signed with the test key, and served from memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "holvirac/update_fetch.h"

namespace testing_support {

// One release as the feed lists it; the image facts are those of a plausible image.
struct feedRelease {
  std::string version = "1.2.0";
  std::string channel = "stable";
  std::string minimumOs = "";
  std::int64_t rollout = 100;
  bool critical = false;
  bool pulled = false;
};

// The text of a feed of "com.holvirac.client", issued `issuedOffset` seconds from now and
// expiring `expiresOffset` seconds from now.
std::string feedText(std::int64_t serial, const std::vector<feedRelease>& releases,
                     std::int64_t issuedOffset = -3600, std::int64_t expiresOffset = 86400,
                     const std::string& product = "com.holvirac.client");

// The detached signature of `text` with the test key.
std::string feedSignature(const std::string& text);

// A transport answering from a table of URL -> (status, body); other URLs get 404. It
// hands the body over in pieces of at most 16 KiB, as a network would, and records each
// request's URL and headers.
struct memoryServer {
  struct answer {
    long status = 200;
    std::string body;
  };
  std::map<std::string, answer> answers;
  std::vector<std::string> requested;
  std::vector<std::vector<std::string>> headers;
  // URLs answered with status 200 and then one byte every few milliseconds for as long as
  // the sink takes them (at most a minute).
  std::set<std::string> trickled;
  // Called with each URL before it is answered.
  std::function<void(const std::string&)> onRequest;

  // Serves the feed at `url` and its signature at URL.sig.
  void serve(const std::string& url, const std::string& text);
  hvu_transport transport();
};

}  // namespace testing_support
