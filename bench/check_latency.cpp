// Latency of a feed check through the client library: many checks one after another in
// this process, each one whole (connection, TLS, feed and signature, verification, the
// kept serial), against the same feed. Prints the median, the 99th percentile and the
// extremes in milliseconds.
//
//   check_latency --feed URL --ca FILE --data DIR --installed VERSION [--runs N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "holvirac/update_fetch.h"
#include "percentile.h"

int main(int argc, char** argv) {
  std::string feed, ca, data, installed;
  int runs = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--feed")
      feed = value;
    else if (name == "--ca")
      ca = value;
    else if (name == "--data")
      data = value;
    else if (name == "--installed")
      installed = value;
    else if (name == "--runs")
      runs = std::atoi(value.c_str());
  }
  if (feed.empty() || data.empty() || installed.empty() || runs < 1) {
    std::fprintf(stderr,
                 "usage: %s --feed URL --ca FILE --data DIR --installed VERSION [--runs N]\n",
                 argv[0]);
    return 2;
  }
  const char* urls[] = {feed.c_str()};
  hvu_check_request request{};
  request.feed_urls = urls;
  request.feed_url_count = 1;
  request.ca_file = ca.empty() ? nullptr : ca.c_str();
  request.channel = "stable";
  request.data_directory = data.c_str();
  request.installed_version = installed.c_str();

  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(runs));
  for (int run = 0; run < runs; ++run) {
    hvu_offer offer;
    hvu_error error;
    auto start = std::chrono::steady_clock::now();
    hvu_status status = hvu_check(&request, &offer, &error);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (status != HVU_OK || !offer.available) {
      std::fprintf(stderr, "check %d: %s\n", run, status != HVU_OK ? error.message : offer.reason);
      return 1;
    }
  }
  std::printf("checks=%d median_ms=%.2f p99_ms=%.2f min_ms=%.2f max_ms=%.2f\n", runs,
              percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 0.0), percentile(ms, 1.0));
  return 0;
}
