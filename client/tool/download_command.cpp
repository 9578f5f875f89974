#include "download_command.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "holvirac/update_fetch.h"
#include "primitives/json.h"
#include "tool_options.h"
#include "tool_output.h"

namespace {

constexpr int kDoneStatus = 0;
constexpr int kFailedStatus = 1;
constexpr int kUsageStatus = 2;
constexpr int kCanceledStatus = 4;

constexpr std::string_view kUsage =
    "usage: holvirac-update download --data DIR --version VERSION --size BYTES --sha256 HEX\n"
    "                                --manifest URL --signature URL --image URL\n"
    "                                [--manifest URL --signature URL --image URL ...]\n"
    "                                [--ca-file FILE] [--app PATH]\n"
    "\n"
    "Downloads the release the check offered (its version, image size and SHA-256, and the\n"
    "URLs of its manifest, signature and image; repeat the three URLs for each mirror, in\n"
    "the order they are tried) into DIR/updates/downloads, continuing a download that was\n"
    "stopped. With --app (the installed .../Holvirac.app), the complete download is then\n"
    "made into a job for it.\n"
    "\n"
    "Shows a progress bar on a terminal, else a line every tenth of the image, on standard\n"
    "error. Prints one JSON object on standard output: the download directory, the bytes\n"
    "received and those kept from an earlier try, the image requests made and, with --app,\n"
    "the job directory. Exits 0 when done; 1 when the download failed or was refused (the\n"
    "reason on standard error); 4 when interrupted (SIGINT, SIGTERM), keeping what arrived\n"
    "for the next run; 2 on a usage error.\n";

// Set by the signal handler, read by the library between pieces of the image.
volatile int interrupted = 0;

void onSignal(int) { interrupted = 1; }

int usageError(const std::string& text) {
  bootstrap::printUsageError("holvirac-update", "download", text);
  return kUsageStatus;
}

// Progress on standard error: a bar redrawn in place on a terminal, else a plain line at
// each tenth.
struct progressView {
  bool terminal = false;
  int shown = -1;  // the last percentage (terminal) or tenth (plain) drawn
};

void drawProgress(void* context, int64_t bytes, int64_t total) {
  auto& view = *static_cast<progressView*>(context);
  if (total <= 0) return;
  const int percent = static_cast<int>(bytes * 100 / total);
  if (view.terminal) {
    if (percent == view.shown) return;
    view.shown = percent;
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r[%s%s] %3d%%  %.1f of %.1f MB", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '-').c_str(), percent, bytes / 1e6, total / 1e6);
    if (bytes == total) std::fputc('\n', stderr);
  } else {
    if (percent / 10 == view.shown) return;
    view.shown = percent / 10;
    std::fprintf(stderr, "image: %lld of %lld bytes (%d%%)\n", static_cast<long long>(bytes),
                 static_cast<long long>(total), percent);
  }
  std::fflush(stderr);
}

std::string reportJson(const hvu_download& download, const hvu_job* job) {
  std::string out = "{\"attempts\":" + std::to_string(download.attempts);
  out += ",\"directory\":" + bootstrap::jsonString(download.directory);
  if (job != nullptr) out += ",\"job\":" + bootstrap::jsonString(job->directory);
  out += ",\"received\":" + std::to_string(download.received);
  out += ",\"resumedFrom\":" + std::to_string(download.resumed_from);
  return bootstrap::shownJson(out + "}");
}

void catchInterrupts() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

bootstrap::toolCommand downloadCommand() {
  return {"download",
          kUsage,
          {.required = {"--data", "--version", "--size", "--sha256"},
           .optional = {"--ca-file", "--app"},
           .repeated = {"--manifest", "--signature"},
           .repeatedRequired = {"--image"}}};
}

int runDownload(bootstrap::toolOptions& options) {
  auto& v = options.values;
  // One manifest, signature and image URL for each mirror.
  const auto& images = options.lists["--image"];
  const auto& manifests = options.lists["--manifest"];
  const auto& signatures = options.lists["--signature"];
  if (manifests.size() != images.size() || signatures.size() != images.size())
    return usageError("give --manifest, --signature and --image once for each mirror");
  long long size = 0;
  if (std::sscanf(v["--size"].c_str(), "%lld", &size) != 1 || std::to_string(size) != v["--size"])
    return usageError("--size takes a number of bytes");

  std::vector<hvu_download_source> sources;
  for (std::size_t i = 0; i < images.size(); ++i)
    sources.push_back({manifests[i].c_str(), signatures[i].c_str(), images[i].c_str()});
  progressView view;
  view.terminal = ::isatty(STDERR_FILENO) == 1;
  hvu_download_request request{};
  request.data_directory = v["--data"].c_str();
  request.version = v["--version"].c_str();
  request.size = size;
  request.sha256 = v["--sha256"].c_str();
  request.sources = sources.data();
  request.source_count = sources.size();
  request.ca_file = v.contains("--ca-file") ? v["--ca-file"].c_str() : nullptr;
  request.progress = drawProgress;
  request.progress_context = &view;
  request.cancel = &interrupted;
  catchInterrupts();

  hvu_download download{};
  hvu_error error{};
  const hvu_status status = hvu_download_update(&request, &download, &error);
  if (view.terminal && view.shown >= 0 && view.shown < 100) std::fputc('\n', stderr);
  // Refused before a download directory was chosen: the request itself is at fault.
  if (status == HVU_REFUSED && download.directory[0] == '\0') return usageError(error.message);
  if (status != HVU_OK) {
    bootstrap::printShownLine(stderr, std::string("holvirac-update: ") + error.message);
    if (download.canceled) {
      std::printf("%s\n", reportJson(download, nullptr).c_str());
      return kCanceledStatus;
    }
    return kFailedStatus;
  }
  if (!v.contains("--app")) {
    std::printf("%s\n", reportJson(download, nullptr).c_str());
    return kDoneStatus;
  }
  hvu_job job{};
  if (hvu_create_job_from_download(request.data_directory, v["--app"].c_str(), download.directory,
                                   &job, &error) != HVU_OK) {
    bootstrap::printShownLine(stderr, std::string("holvirac-update: ") + error.message);
    return kFailedStatus;
  }
  std::printf("%s\n", reportJson(download, &job).c_str());
  return kDoneStatus;
}
