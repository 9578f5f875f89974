// One application of a patch, or one whole update, in the process the caller starts fresh
// for it, with the peak of the process's anonymous memory sampled beside it:
//
//   delta_run apply --base FILE --patch FILE --out FILE --size BYTES --sha256 HEX
//   delta_run update --data DIR --version V --size BYTES --sha256 HEX --url URL --ca FILE
//                    [--delta-from V --delta-bytes BYTES --delta-sha256 HEX]
//
// apply: the library's patch application (applyPatch: mapped base, output's blocks
// reserved and mapped, decoded in place, SHA-256 of the result's bytes on a second thread
// as they are made) and the comparison with the signed digest; the output file is created
// afresh. update: hvu_download_update of the release at
// URL/manifest.json, URL/manifest.sig, URL/update.dmg, with the patch at URL/patch.zst when
// --delta-from is given (the data directory holds the kept base). Prints one line:
//   status=ok|failed ms=T anon_peak_kib=K [received=B delta_used=0|1 delta_received=B
//   reason=TEXT] [error=TEXT]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "delta/delta_apply.h"
#include "holvirac/update_fetch.h"
#include "primitives/scoped_fd.h"

namespace {

long anonKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return 0;
}

// Samples RssAnon every millisecond until stopped; keeps the highest.
struct anonSampler {
  std::atomic<bool> stop{false};
  std::atomic<long> peak{0};
  std::thread thread{[this] {
    while (!stop.load()) {
      const long now = anonKib();
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }};
  long finished() {
    stop.store(true);
    thread.join();
    const long now = anonKib();
    return now > peak.load() ? now : peak.load();
  }
};

std::map<std::string, std::string> options(int argc, char** argv) {
  std::map<std::string, std::string> o;
  for (int i = 2; i + 1 < argc; i += 2) o[argv[i]] = argv[i + 1];
  return o;
}

int apply(std::map<std::string, std::string>& o, std::string& line) {
  bootstrap::scopedFd base(::open(o["--base"].c_str(), O_RDONLY | O_CLOEXEC));
  bootstrap::scopedFd patch(::open(o["--patch"].c_str(), O_RDONLY | O_CLOEXEC));
  ::unlink(o["--out"].c_str());
  bootstrap::scopedFd out(
      ::open(o["--out"].c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!base.valid() || !patch.valid() || !out.valid()) {
    line = "status=failed error=open";
    return 1;
  }
  auto running = bootstrap::digestStarted();
  if (!running) {
    line = "status=failed error=digest";
    return 1;
  }
  const client::patchFiles files{base.fd, o["--base"], patch.fd, o["--patch"], out.fd, o["--out"]};
  auto applied = client::applyPatch(files, std::atoll(o["--size"].c_str()), nullptr, *running);
  auto digest = applied
                    ? bootstrap::digestFinished(*running)
                    : bootstrap::Result<bootstrap::streamDigest>(std::unexpected(applied.error()));
  if (!digest) {
    line = "status=failed error=" + digest.error().message;
    return 1;
  }
  if (bootstrap::hexDigest(digest->SHA) != o["--sha256"]) {
    line = "status=failed error=digest";
    return 1;
  }
  line = "status=ok";
  return 0;
}

int update(std::map<std::string, std::string>& o, std::string& line) {
  const std::string url = o["--url"];
  const std::string manifest = url + "/manifest.json", signature = url + "/manifest.sig",
                    image = url + "/update.dmg", patchUrl = url + "/patch.zst";
  hvu_download_source source{manifest.c_str(), signature.c_str(), image.c_str()};
  const char* patchUrls[1] = {patchUrl.c_str()};
  hvu_download_request request{};
  request.data_directory = o["--data"].c_str();
  request.version = o["--version"].c_str();
  request.size = std::atoll(o["--size"].c_str());
  request.sha256 = o["--sha256"].c_str();
  request.sources = &source;
  request.source_count = 1;
  request.ca_file = o["--ca"].c_str();
  if (o.contains("--delta-from")) {
    request.delta_from = o["--delta-from"].c_str();
    request.delta_urls = patchUrls;
    request.delta_bytes = std::atoll(o["--delta-bytes"].c_str());
    request.delta_sha256 = o["--delta-sha256"].c_str();
  }
  hvu_download download{};
  hvu_error error{};
  const hvu_status status = hvu_download_update(&request, &download, &error);
  line = std::string(status == HVU_OK ? "status=ok" : "status=failed") +
         " received=" + std::to_string(download.received) +
         " delta_used=" + std::to_string(download.delta_used) +
         " delta_received=" + std::to_string(download.delta_received) + " reason=\"" +
         download.delta_reason + "\"";
  if (status != HVU_OK) line += std::string(" error=\"") + error.message + "\"";
  return status == HVU_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: %s apply|update --NAME VALUE ...\n", argv[0]);
    return 2;
  }
  auto o = options(argc, argv);
  const std::string mode = argv[1];
  anonSampler sampler;
  const auto start = std::chrono::steady_clock::now();
  std::string line;
  const int code = mode == "apply" ? apply(o, line) : update(o, line);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const long peak = sampler.finished();
  std::printf("%s ms=%.2f anon_peak_kib=%ld\n", line.c_str(), ms, peak);
  return code;
}
