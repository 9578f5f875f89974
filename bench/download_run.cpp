// One download of a release through the client library, in the process the caller starts
// fresh for it: what an application's update costs, the digest and the flush included.
//
//   download_run --data DIR --version V --size BYTES --sha256 HEX --base URL --ca FILE
//                [--cut-at BYTES]
//
// The release lies at URL/manifest.json, URL/manifest.sig and URL/update.dmg. --cut-at sets
// the library's cancel flag once that many bytes of the image are on disk, as an
// application that quits would. Prints one line:
//   status=ok|canceled|failed resumed_from=B received=B requests=N ms=T [error=TEXT]
// and exits 0 when the download finished or stopped as asked, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "holvirac/update_fetch.h"

namespace {

struct options {
  std::string data, version, sha256, base, ca;
  long long size = 0;
  long long cutAt = -1;
};

bool parsed(int argc, char** argv, options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--data")
      o.data = value;
    else if (name == "--version")
      o.version = value;
    else if (name == "--size")
      o.size = std::atoll(value.c_str());
    else if (name == "--sha256")
      o.sha256 = value;
    else if (name == "--base")
      o.base = value;
    else if (name == "--ca")
      o.ca = value;
    else if (name == "--cut-at")
      o.cutAt = std::atoll(value.c_str());
    else
      return false;
  }
  return argc % 2 == 1 && !o.data.empty() && !o.version.empty() && o.size > 0 &&
         !o.sha256.empty() && !o.base.empty();
}

struct cut {
  long long at = -1;
  int cancel = 0;
};

void progress(void* context, int64_t bytes, int64_t) {
  auto& c = *static_cast<cut*>(context);
  if (c.at >= 0 && bytes >= c.at) __atomic_store_n(&c.cancel, 1, __ATOMIC_RELEASE);
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parsed(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s --data DIR --version V --size BYTES --sha256 HEX --base URL "
                 "--ca FILE [--cut-at BYTES]\n",
                 argv[0]);
    return 2;
  }
  const std::string manifest = o.base + "/manifest.json", signature = o.base + "/manifest.sig",
                    image = o.base + "/update.dmg";
  hvu_download_source source{manifest.c_str(), signature.c_str(), image.c_str()};
  cut c;
  c.at = o.cutAt;
  hvu_download_request request{};
  request.data_directory = o.data.c_str();
  request.version = o.version.c_str();
  request.size = o.size;
  request.sha256 = o.sha256.c_str();
  request.sources = &source;
  request.source_count = 1;
  request.ca_file = o.ca.empty() ? nullptr : o.ca.c_str();
  request.progress = progress;
  request.progress_context = &c;
  request.cancel = &c.cancel;

  hvu_download download;
  hvu_error error;
  auto start = std::chrono::steady_clock::now();
  hvu_status status = hvu_download_update(&request, &download, &error);
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const char* outcome = status == HVU_OK ? "ok" : download.canceled ? "canceled" : "failed";
  std::printf("status=%s resumed_from=%lld received=%lld requests=%d ms=%.1f", outcome,
              static_cast<long long>(download.resumed_from),
              static_cast<long long>(download.received), download.attempts, ms);
  if (status != HVU_OK) std::printf(" error=%s", error.message);
  std::printf("\n");
  bool asked = status == HVU_OK || (o.cutAt >= 0 && download.canceled);
  return asked ? 0 : 1;
}
