/*
 * Runs the download command: it turns the options into one hvu_download_request, built either from
 * a check's JSON offer or from values given one by one, plus mirror URL triples, and hands it to
 * hvu_download_update. requestParts owns the offer and the arrays the request points into. The
 * request also points into the option strings, so both must outlive the library call in
 * runDownload. SIGINT and SIGTERM only set the flag the request passes to the library as its
 * cancel flag, and drawProgress is the callback that draws progress. With --app a complete
 * download becomes a job, and one JSON report goes to standard output.
 */
#include "download_command.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "holvirac/update_fetch.h"
#include "primitives/bounded_read.h"
#include "primitives/json.h"
#include "tool_options.h"
#include "tool_output.h"

namespace {

// The exit statuses kUsage describes; 3 is left out because main's check command exits 3 when
// nothing is offered.
constexpr int kDoneStatus = 0;
constexpr int kFailedStatus = 1;
constexpr int kUsageStatus = 2;
constexpr int kCanceledStatus = 4;

constexpr std::string_view kUsage =
    "usage: holvirac-update download --data DIR --offer FILE\n"
    "                                [--manifest URL --signature URL --image URL ...]\n"
    "                                [--ca-file FILE] [--app PATH]\n"
    "       holvirac-update download --data DIR --version VERSION --size BYTES --sha256 HEX\n"
    "                                --manifest URL --signature URL --image URL\n"
    "                                [--manifest URL --signature URL --image URL ...]\n"
    "                                [--delta-from VERSION --delta-bytes BYTES\n"
    "                                 --delta-sha256 HEX --delta-url URL [--delta-url URL ...]]\n"
    "                                [--ca-file FILE] [--app PATH]\n"
    "\n"
    "Downloads the release the check offered into DIR/updates/downloads, continuing a\n"
    "download that was stopped, by its patch when the offer lists one and the base of the\n"
    "installed version is kept. --offer takes the check's output as it is (the file, or -\n"
    "for standard input); further URL triples are more mirrors, tried after the offer's.\n"
    "Without it, give the offer's version, image size and SHA-256 and the URLs of its\n"
    "manifest, signature and image (repeat the three URLs for each mirror, in the order they\n"
    "are tried), and its delta's members (one --delta-url per mirror, \"\" where a mirror has\n"
    "none). With --app (the installed .../Holvirac.app), the complete download is then made\n"
    "into a job for it.\n"
    "\n"
    "Shows a progress bar on a terminal, else a line every tenth of the image, on standard\n"
    "error. Prints one JSON object on standard output: the download directory, the bytes\n"
    "received and those kept from an earlier try, the image requests made, the patch's\n"
    "outcome when one was offered and, with --app, the job directory. Exits 0 when done; 1\n"
    "when the download failed or was refused (the reason on standard error); 4 when\n"
    "interrupted (SIGINT, SIGTERM), keeping what arrived for the next run; 2 on a usage\n"
    "error.\n";

// The most of a check's output that is read.
constexpr std::int64_t kOfferCap = 65536;

// Set by the signal handler, read by the library between pieces of the image.
volatile int interrupted = 0;

// Only stores to the flag, so the handler does no output or allocation; the download sees the
// change through request.cancel.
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

// `context` is runDownload's progressView, and a total of zero or less draws nothing, which also
// avoids dividing by zero. Example: 30 MB of 120 MB is 25 percent, drawn on a terminal as 10 '#'
// and 30 '-' of the 40-wide bar. The plain view prints only when the tenth (here 2) changes, so at
// most eleven lines appear.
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
    // The percentage reaches 100 only when bytes equal the total, so a finished bar ends its own
    // line; runDownload ends one left short.
    if (bytes == total) std::fputc('\n', stderr);
  } else {
    if (percent / 10 == view.shown) return;
    view.shown = percent / 10;
    std::fprintf(stderr, "image: %lld of %lld bytes (%d%%)\n", static_cast<long long>(bytes),
                 static_cast<long long>(total), percent);
  }
  std::fflush(stderr);
}

std::string reportJson(const hvu_download& download, const hvu_job* job, bool delta) {
  std::string out = "{\"attempts\":" + std::to_string(download.attempts);
  if (delta)
    out += ",\"delta\":{\"reason\":" + bootstrap::jsonString(download.delta_reason) +
           ",\"received\":" + std::to_string(download.delta_received) +
           ",\"used\":" + (download.delta_used ? "true" : "false") + "}";
  out += ",\"directory\":" + bootstrap::jsonString(download.directory);
  if (job != nullptr) out += ",\"job\":" + bootstrap::jsonString(job->directory);
  out += ",\"received\":" + std::to_string(download.received);
  out += ",\"resumedFrom\":" + std::to_string(download.resumed_from);
  return bootstrap::shownJson(out + "}");
}

// The same handler is installed for both signals, so either one stops the download through the
// flag instead of ending the process, and what arrived is kept for the next run.
void catchInterrupts() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Copies `text` into a fixed field of the offer; false when it does not fit.
template <std::size_t N>
bool copied(char (&field)[N], const std::string& text) {
  // Room is needed for the terminating NUL: with N of 65, a 64-character text fits and a
  // 65-character one does not. memcpy copies size + 1 bytes so the NUL from c_str comes along.
  if (text.size() >= N) return false;
  std::memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

// The check's output (holvirac-update check) as the offer it printed; the message when it
// is not one.
std::string offerRead(const std::string& path, hvu_offer& offer) {
  std::string text;
  // The size test runs before each append, so text passes the cap by at most one 4096-byte chunk
  // before the loop stops and is then refused; a named file goes through bootstrap::limited with
  // the same cap.
  if (path == "-") {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0 &&
           text.size() <= static_cast<std::size_t>(kOfferCap))
      text.append(buffer, n);
    if (text.size() > static_cast<std::size_t>(kOfferCap)) return "--offer: file too large";
  } else {
    auto read = bootstrap::limited(path, kOfferCap);
    if (!read) return "--offer: " + read.error().message;
    text = std::move(*read);
  }
  auto value = bootstrap::parseJson(text);
  if (!value) return "--offer: " + value.error().message;
  // The offer is reset so no field survives from before. It is marked available because the check
  // prints a JSON object only when it offers a release and prints "no update" otherwise.
  offer = hvu_offer{};
  offer.available = 1;
  std::string version, sha256, manifest, signature, image, deltaFrom, deltaSha, deltaUrl;
  std::int64_t bytes = 0, deltaBytes = 0;
  auto members = bootstrap::decodeObject(*value);
  if (!members) return "--offer: " + members.error().message;
  // Any member with another name, such as critical or feedSerial, leaves `decoded` as constructed
  // and is passed over, so the check's whole output can be given unchanged.
  for (const auto& [name, member] : *members) {
    bootstrap::Status decoded;
    if (name == "version") decoded = bootstrap::decodeString(member, version);
    if (name == "imageBytes") decoded = bootstrap::decodeInt64(member, bytes);
    if (name == "imageSha256") decoded = bootstrap::decodeString(member, sha256);
    if (name == "manifestUrl") decoded = bootstrap::decodeString(member, manifest);
    if (name == "signatureUrl") decoded = bootstrap::decodeString(member, signature);
    if (name == "imageUrl") decoded = bootstrap::decodeString(member, image);
    if (name == "delta") {
      auto delta = bootstrap::decodeObject(member);
      if (!delta) return "--offer: delta: " + delta.error().message;
      for (const auto& [key, field] : *delta) {
        // Stops at the first delta member that failed; the test after this loop reports it under
        // "delta", and that test also catches a failure in the last member.
        if (!decoded) break;
        if (key == "from") decoded = bootstrap::decodeString(field, deltaFrom);
        if (key == "bytes") decoded = bootstrap::decodeInt64(field, deltaBytes);
        if (key == "sha256") decoded = bootstrap::decodeString(field, deltaSha);
        if (key == "url") decoded = bootstrap::decodeString(field, deltaUrl);
      }
    }
    if (!decoded) return "--offer: " + name + ": " + decoded.error().message;
  }
  // Only the five release members must be present. Absent delta strings copy as empty, and an
  // empty delta_from is what partsOf reads as no patch.
  offer.image_bytes = bytes;
  offer.delta_bytes = deltaBytes;
  if (version.empty() || sha256.empty() || image.empty() || manifest.empty() || signature.empty())
    return "--offer: not the output of holvirac-update check";
  if (!copied(offer.version, version) || !copied(offer.image_sha256, sha256) ||
      !copied(offer.manifest_url, manifest) || !copied(offer.signature_url, signature) ||
      !copied(offer.image_url, image) || !copied(offer.delta_from, deltaFrom) ||
      !copied(offer.delta_sha256, deltaSha) || !copied(offer.delta_url, deltaUrl))
    return "--offer: a member is too long";
  return {};
}

long long numberOf(const std::string& text, bool& good) {
  long long value = 0;
  // The text counts only when it prints back identically, so a '+' sign, spaces, leading zeros or
  // trailing text fail: "0100" reads as 100, prints as "100" and is refused.
  good = std::sscanf(text.c_str(), "%lld", &value) == 1 && std::to_string(value) == text;
  return value;
}

}  // namespace

// The parser itself requires only --data; which other values and URLs are needed depends on
// --offer, so partsOf checks them.
bootstrap::toolCommand downloadCommand() {
  return {"download",
          kUsage,
          {.required = {"--data"},
           .optional = {"--ca-file", "--app", "--offer", "--version", "--size", "--sha256",
                        "--delta-from", "--delta-bytes", "--delta-sha256"},
           .repeated = {"--manifest", "--signature", "--image", "--delta-url"}}};
}

namespace {

// What the request points into, from the options: the offer, or the values given one by
// one, and the mirrors.
struct requestParts {
  // These live here because the request keeps raw pointers into them. patchUrls runs parallel to
  // sources, holding one patch URL or null per mirror.
  hvu_offer offer{};
  bool byOffer = false;
  bool delta = false;
  long long size = 0;
  long long deltaBytes = 0;
  std::vector<hvu_download_source> sources;
  std::vector<const char*> patchUrls;
};

// The release from --offer, or from its values given one by one; a usage error's text
// when the options do not make one.
std::string releaseOf(bootstrap::toolOptions& options, requestParts& parts) {
  // With --offer, the release values may not also be given one by one. Without it, --version,
  // --size, --sha256 and at least one --image are needed, and --size must be a plain number.
  auto& v = options.values;
  parts.byOffer = v.contains("--offer");
  if (parts.byOffer) {
    for (const char* name : {"--version", "--size", "--sha256", "--delta-from"})
      if (v.contains(name)) return std::string(name) + " comes from --offer";
    return offerRead(v["--offer"], parts.offer);
  }
  for (const char* name : {"--version", "--size", "--sha256"})
    if (!v.contains(name)) return std::string("missing option ") + name;
  if (options.lists["--image"].empty()) return "missing option --image";
  bool good = false;
  parts.size = numberOf(v["--size"], good);
  return good ? std::string() : "--size takes a number of bytes";
}

// The release, its patch and its mirrors from the options; a usage error's text when they
// do not make a request.
std::string partsOf(bootstrap::toolOptions& options, requestParts& parts) {
  auto& v = options.values;
  const auto& images = options.lists["--image"];
  const auto& manifests = options.lists["--manifest"];
  const auto& signatures = options.lists["--signature"];
  const auto& deltaUrls = options.lists["--delta-url"];
  if (std::string refused = releaseOf(options, parts); !refused.empty()) return refused;
  // One manifest, signature and image URL for each mirror.
  if (manifests.size() != images.size() || signatures.size() != images.size())
    return "give --manifest, --signature and --image once for each mirror";
  // An offer has a patch when its delta_from is non-empty; values given one by one have one when
  // --delta-from is given, and then its size, its hash and one --delta-url per mirror are needed.
  parts.delta = parts.byOffer ? parts.offer.delta_from[0] != '\0' : v.contains("--delta-from");
  if (!parts.byOffer && parts.delta) {
    bool good = false;
    parts.deltaBytes = numberOf(v["--delta-bytes"], good);
    if (!good) return "--delta-bytes takes a number of bytes";
    if (!v.contains("--delta-sha256")) return "missing option --delta-sha256";
    if (deltaUrls.size() != images.size()) return "give --delta-url once for each mirror";
  }
  // The offer's own URLs first; further triples are mirrors after it.
  if (parts.byOffer && !images.empty()) {
    // The offer's own URLs become the first source only when extra triples are given, and with
    // none the request carries the offer alone. Example: an offer and two triples give three
    // sources, with patch URLs of the offer's delta_url, null and null.
    const hvu_offer& offer = parts.offer;
    parts.sources.push_back({offer.manifest_url, offer.signature_url, offer.image_url});
    parts.patchUrls.push_back(offer.delta_url);
  }
  for (std::size_t i = 0; i < images.size(); ++i) {
    // The pointers reach into the strings of options.lists, which runDownload keeps alive and
    // unchanged through the library call.
    parts.sources.push_back({manifests[i].c_str(), signatures[i].c_str(), images[i].c_str()});
    // patchUrls keeps step with sources when there is an offer or a patch; mirrors added to an
    // offer have no patch URL, and an empty --delta-url becomes null for its mirror.
    if (parts.byOffer)
      parts.patchUrls.push_back(nullptr);
    else if (parts.delta)
      parts.patchUrls.push_back(deltaUrls[i].empty() ? nullptr : deltaUrls[i].c_str());
  }
  return {};
}

// The request the parts make.
hvu_download_request requestOf(bootstrap::toolOptions& options, requestParts& parts) {
  auto& v = options.values;
  hvu_download_request request{};
  request.data_directory = v["--data"].c_str();
  if (parts.byOffer) {
    request.offer = &parts.offer;
    // Patch URLs are passed only alongside sources, so each index of delta_urls belongs to the
    // mirror at the same index.
    if (!parts.sources.empty()) request.delta_urls = parts.patchUrls.data();
  } else {
    request.version = v["--version"].c_str();
    request.size = parts.size;
    request.sha256 = v["--sha256"].c_str();
    if (parts.delta) {
      request.delta_from = v["--delta-from"].c_str();
      request.delta_bytes = parts.deltaBytes;
      request.delta_sha256 = v["--delta-sha256"].c_str();
      request.delta_urls = parts.patchUrls.data();
    }
  }
  request.sources = parts.sources.empty() ? nullptr : parts.sources.data();
  request.source_count = parts.sources.size();
  return request;
}

}  // namespace

int runDownload(bootstrap::toolOptions& options) {
  auto& v = options.values;
  requestParts parts;
  if (std::string refused = partsOf(options, parts); !refused.empty()) return usageError(refused);
  const bool delta = parts.delta;
  progressView view;
  view.terminal = ::isatty(STDERR_FILENO) == 1;
  hvu_download_request request = requestOf(options, parts);
  request.ca_file = v.contains("--ca-file") ? v["--ca-file"].c_str() : nullptr;
  request.progress = drawProgress;
  request.progress_context = &view;
  request.cancel = &interrupted;
  catchInterrupts();

  hvu_download download{};
  hvu_error error{};
  const hvu_status status = hvu_download_update(&request, &download, &error);
  // A bar stopped short of 100 percent was left without a newline; a shown of -1 means nothing was
  // drawn.
  if (view.terminal && view.shown >= 0 && view.shown < 100) std::fputc('\n', stderr);
  // Refused before a download directory was chosen: the request itself is at fault.
  if (status == HVU_REFUSED && download.directory[0] == '\0') return usageError(error.message);
  // A refusal after a download directory was chosen, and any other failure, exits 1 with the
  // reason on standard error.
  if (status != HVU_OK) {
    bootstrap::printShownLine(stderr, std::string("holvirac-update: ") + error.message);
    // When interrupted, the report is still printed so the caller sees what was received and kept.
    if (download.canceled) {
      std::printf("%s\n", reportJson(download, nullptr, delta).c_str());
      return kCanceledStatus;
    }
    return kFailedStatus;
  }
  if (!v.contains("--app")) {
    std::printf("%s\n", reportJson(download, nullptr, delta).c_str());
    return kDoneStatus;
  }
  // The job is made from the finished download's directory for the app given by --app; if that
  // fails, the status is 1 and no report is printed.
  hvu_job job{};
  if (hvu_create_job_from_download(request.data_directory, v["--app"].c_str(), download.directory,
                                   &job, &error) != HVU_OK) {
    bootstrap::printShownLine(stderr, std::string("holvirac-update: ") + error.message);
    return kFailedStatus;
  }
  std::printf("%s\n", reportJson(download, &job, delta).c_str());
  return kDoneStatus;
}
