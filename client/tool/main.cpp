// holvirac-update: runs the library's check for one install and prints what it is offered.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "download_command.h"
#include "feed/utc_time.h"
#include "holvirac/update_fetch.h"
#include "primitives/json.h"
#include "tool_options.h"
#include "tool_output.h"

namespace {

// The exit statuses of both commands as returned through run; 3 belongs to the check alone and
// means no release was offered.
constexpr int kOfferStatus = 0;
constexpr int kFailedStatus = 1;
constexpr int kUsageStatus = 2;
constexpr int kNoUpdateStatus = 3;

constexpr std::string_view kGeneralUsage =
    "usage: holvirac-update COMMAND [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  check     fetch the update feed and print what this install is offered\n"
    "  download  download the offered release, resuming, and optionally make it a job\n"
    "\n"
    "Run 'holvirac-update COMMAND --help' for the options of a command.\n";

using command = bootstrap::toolCommand;

// readCommandLine matches the first argument against these names. The check's options are declared
// here, with at least one --feed required, while download takes its own from downloadCommand.
const command kCommands[] = {
    {"check",
     "usage: holvirac-update check --feed URL [--feed URL ...] [--signature URL ...]\n"
     "                             --channel CHANNEL --data DIR --installed VERSION\n"
     "                             [--os VERSION] [--ca-file FILE]\n"
     "\n"
     "Fetches the feed from each --feed URL in turn (its signature from --signature, in the\n"
     "same order, or from the feed URL followed by \".sig\") until one is believed, keeps\n"
     "its serial in DIR/updates, and chooses the release this install may take on\n"
     "CHANNEL over the installed VERSION. Without --os, no release is passed over for\n"
     "its minimum macOS version.\n"
     "\n"
     "Prints the offer as one JSON object and exits 0; prints \"no update: REASON\" and\n"
     "exits 3 when nothing is offered; prints the refusal on standard error and exits 1\n"
     "when no feed is believed or a file cannot be written; exits 2 on a usage error.\n",
     {.required = {"--channel", "--data", "--installed"},
      .optional = {"--os", "--ca-file"},
      .repeated = {"--signature"},
      .repeatedRequired = {"--feed"}}},
    downloadCommand(),
};

// A null command makes the hint point at the program's general usage rather than at one command's.
int usageError(const command* which, const std::string& text) {
  bootstrap::printUsageError("holvirac-update", which ? which->name : "", text);
  return kUsageStatus;
}

// What "invalid data directory" refers to: the folder must exist, be named by an absolute
// path and be reached through no symbolic link, because a job for it must lie there too.
std::string dataDirectoryDetail(const std::string& message, const std::string& data) {
  // Only the library's "invalid data directory" message gets a detail, found by testing in turn
  // that the path is absolute, that stat finds it and that it is a directory. stat follows
  // symbolic links, so when all three pass the cause left is a link on the path. Example: "data"
  // gives "invalid data directory: data is not an absolute path".
  if (message != "invalid data directory") return message;
  if (!data.starts_with('/')) return message + ": " + data + " is not an absolute path";
  struct stat info;
  if (::stat(data.c_str(), &info) != 0)
    return message + ": " + data + " does not exist; it must exist (the application creates it)";
  if (!S_ISDIR(info.st_mode)) return message + ": " + data + " is not a directory";
  return message + ": " + data + " must be reached through no symbolic link";
}

// The offer as one line of JSON, members in ascending order of their names.
std::string offerJson(const hvu_offer& offer) {
  // The member names are the ones offerRead in the download command reads, so this line can be
  // passed to download --offer as it is; delta appears only when the offer has a patch.
  std::string out = "{";
  out += "\"critical\":" + std::string(offer.critical ? "true" : "false");
  if (offer.delta_from[0] != '\0')
    out += ",\"delta\":{\"bytes\":" + std::to_string(offer.delta_bytes) +
           ",\"from\":" + bootstrap::jsonString(offer.delta_from) +
           ",\"sha256\":" + bootstrap::jsonString(offer.delta_sha256) +
           ",\"url\":" + bootstrap::jsonString(offer.delta_url) + "}";
  out += ",\"feedExpires\":" + bootstrap::jsonString(client::utcText(offer.feed_expires));
  out += ",\"feedSerial\":" + std::to_string(offer.feed_serial);
  out += ",\"imageBytes\":" + std::to_string(offer.image_bytes);
  out += ",\"imageSha256\":" + bootstrap::jsonString(offer.image_sha256);
  out += ",\"imageUrl\":" + bootstrap::jsonString(offer.image_url);
  out += ",\"manifestUrl\":" + bootstrap::jsonString(offer.manifest_url);
  out += ",\"notesUrl\":" + bootstrap::jsonString(offer.notes_url);
  out += ",\"signatureUrl\":" + bootstrap::jsonString(offer.signature_url);
  out += ",\"version\":" + bootstrap::jsonString(offer.version);
  return out + "}";
}

int runCheck(const command& which, bootstrap::toolOptions& parsed) {
  // The URL pointers reach into parsed.lists, which outlives the hvu_check call.
  std::vector<const char*> feeds, signatures;
  for (const std::string& url : parsed.lists["--feed"]) feeds.push_back(url.c_str());
  for (const std::string& url : parsed.lists["--signature"]) signatures.push_back(url.c_str());
  // Signatures are all or nothing; with none, signature_urls is null.
  if (!signatures.empty() && signatures.size() != feeds.size())
    return usageError(&which, "give one --signature per --feed, or none");
  auto& v = parsed.values;
  // Absent options reach the library as null; contains is tested first because operator[] would
  // insert an empty value.
  const auto given = [&](const char* name) {
    return v.contains(name) ? v[name].c_str() : static_cast<const char*>(nullptr);
  };
  hvu_check_request request{};
  request.feed_urls = feeds.data();
  request.feed_url_count = feeds.size();
  request.signature_urls = signatures.empty() ? nullptr : signatures.data();
  request.ca_file = given("--ca-file");
  request.channel = v["--channel"].c_str();
  request.data_directory = v["--data"].c_str();
  request.installed_version = v["--installed"].c_str();
  request.os_version = given("--os");
  hvu_offer offer;
  hvu_error error;
  const hvu_status status = hvu_check(&request, &offer, &error);
  // A refusal counts as a usage error, exit 2, with the data directory's detail; other failures
  // print that detail on standard error and exit 1.
  if (status == HVU_REFUSED)
    return usageError(&which, dataDirectoryDetail(error.message, v["--data"]));
  if (status != HVU_OK) {
    bootstrap::printShownLine(
        stderr, "holvirac-update: " + dataDirectoryDetail(error.message, v["--data"]));
    return kFailedStatus;
  }
  // Nothing offered is not a failure: the reason goes to standard output with status 3.
  if (!offer.available) {
    bootstrap::printShownLine(stdout, std::string("no update: ") + offer.reason);
    return kNoUpdateStatus;
  }
  std::printf("%s\n", bootstrap::shownJson(offerJson(offer)).c_str());
  return kOfferStatus;
}

int run(int argc, char** argv) {
  bootstrap::commandLine line = bootstrap::readCommandLine(
      {"holvirac-update", kGeneralUsage, kCommands, kUsageStatus}, argc, argv);
  // A null command means a usage text, a help text or a usage error was already printed, and
  // exitStatus holds the status: 0 for help, 2 otherwise.
  if (line.command == nullptr) return line.exitStatus;
  if (line.command->name == "download") return runDownload(line.options);
  return runCheck(*line.command, line.options);
}

}  // namespace

int main(int argc, char** argv) {
  // A run that succeeded still exits 1 when standard output cannot be flushed, so a lost JSON line
  // is not taken for success.
  return bootstrap::statusAfterOutput("holvirac-update", run(argc, argv), kFailedStatus);
}
