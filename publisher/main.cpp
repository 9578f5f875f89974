// update-publisher: makes the signing keys, manifests and signatures of updates, and runs
// the bootstrap's own verification over a prepared job directory.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "check_detail.h"
#include "commands.h"
#include "delegate_command.h"
#include "delta_command.h"
#include "feed/feed.h"
#include "feed_commands.h"
#include "primitives/json.h"
#include "release_options.h"
#include "tool_options.h"
#include "tool_output.h"
#include "verify/verified.h"

namespace {

using bootstrap::Status;

// Exit status for a malformed command line. It is handed to readCommandLine as well, so parse
// failures there and the refusals of usageError below end with the same status.
constexpr int kUsageStatus = 2;
// Exit status of check-feed when the feed is believed but offers nothing. This keeps "no update"
// apart from 0 (an offer was printed) and 1 (the feed was not believed, or a file could not be
// read).
constexpr int kNoUpdateStatus = 3;

// The text shown when no command, or an unknown one, is given. It goes to readCommandLine with the
// table below.
constexpr std::string_view kGeneralUsage =
    "usage: update-publisher COMMAND [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  keygen    make an Ed25519 key pair (a release key or a feed key)\n"
    "  manifest  write the manifest of an update from its disk images\n"
    "  sign      sign a manifest, a feed or any other file\n"
    "  check     verify a job directory exactly as the bootstrap does\n"
    "  feed      write and sign the update feed from the releases it lists\n"
    "  check-feed  check a feed as an install would and print what it is offered\n"
    "  delegate  let a feed key sign the feed, with the release key's signed statement\n"
    "  delta     write the patch that rebuilds a new image from the previous one\n"
    "  release   publish a release: manifest, signature, patches, feed, then check the site\n"
    "\n"
    "Run 'update-publisher COMMAND --help' for the options of a command.\n";

using command = bootstrap::toolCommand;

// Each entry holds a command name, its help text and its option rules (required, repeated
// required, optional, flags). readCommandLine checks arguments against these rules before
// runCommand runs. runCommand picks its branch by name, and any name it does not test falls
// through to the check branch, so a new entry here needs its own branch there.
const command kCommands[] = {
    {"keygen",
     "usage: update-publisher keygen --private PRIVATE.pem --public PUBLIC.pem\n"
     "\n"
     "Makes a new Ed25519 key pair. The private key is written as PKCS#8 PEM with mode\n"
     "0600, the public key as SubjectPublicKeyInfo PEM (the form the bootstrap is built\n"
     "with). Existing files are never overwritten.\n",
     {.required = {"--private", "--public"}}},
    {"manifest",
     "usage: update-publisher manifest --version VERSION --out manifest.json [--preview]\n"
     "                                 --image ARCH=PATH [--image ARCH=PATH ...]\n"
     "\n"
     "Writes the manifest of VERSION (MAJOR.MINOR.PATCH, each 0 to 999999 without leading\n"
     "zeros) with one artifact per image: its architecture, size, SHA-256 digest and\n"
     "published file name Holvirac-VERSION-macOS-ARCH.dmg, or with --preview\n"
     "Holvirac-VERSION-macOS-ARCH-preview.dmg.\n"
     "\n"
     "Refuses what the bootstrap would refuse: an image under 1000000 or over 500000000\n"
     "bytes (\"PATH: N bytes, outside 1000000 to 500000000\"), more than 10 images, a\n"
     "manifest over 65536 bytes.\n",
     {.required = {"--version", "--out"}, .repeatedRequired = {"--image"}, .flags = {"--preview"}}},
    {"sign",
     "usage: update-publisher sign --key PRIVATE.pem (--manifest manifest.json | --file FILE)\n"
     "                             --out SIGNATURE\n"
     "\n"
     "Writes the raw 64-byte Ed25519 signature of the file's exact bytes: a manifest of at\n"
     "most 65536 bytes (--manifest), or any file of at most 1048576 bytes (--file), such as\n"
     "a feed.\n",
     {.required = {"--key", "--out"}, .optional = {"--manifest", "--file"}}},
    {"check",
     "usage: update-publisher check --key PUBLIC.pem --job JOBDIR --installed VERSION\n"
     "\n"
     "Verifies manifest.json, manifest.sig and update.dmg in JOBDIR against an installed\n"
     "VERSION exactly as the bootstrap does, with the given public key. Prints\n"
     "\"ok: VERSION\" with the update's version and exits 0, or prints the bootstrap's\n"
     "refusal on standard error and exits 1.\n",
     {.required = {"--key", "--job", "--installed"}}},
    {"feed",
     "usage: update-publisher feed --releases releases.json --out feed.json\n"
     "                             (--key PRIVATE.pem | --unsigned) [--previous OLD.json]\n"
     "                             [--days DAYS] [--product IDENTIFIER]\n"
     "                             [--delegation feed-key.json] [--release-key PUBLIC.pem]\n"
     "\n"
     "Writes the update feed of the releases listed in releases.json ({\"releases\": [...]},\n"
     "each with the feed's release members; \"manifestFile\" names a local manifest from\n"
     "which the image's size and SHA-256 are taken for this build's architecture). The\n"
     "serial is one more than that of the previous feed (OLD.json, or feed.json when it\n"
     "exists; else 1), issued now, expiring DAYS later (default 7). The signature goes to\n"
     "feed.json.sig. To halt a release, set its rollout to 0 or mark it pulled, and write\n"
     "the feed again.\n"
     "\n"
     "With --delegation, --key is a feed key that the delegation names: the feed carries the\n"
     "delegation and its signature (feed-key.json.sig), and installs believe it until the\n"
     "delegation ends (without --days, the feed ends with it when that is sooner). Without\n"
     "it, --key is the release key, and the feed carries the previous feed's delegation:\n"
     "every feed states the delegation it belongs to. --unsigned --delegation writes the\n"
     "feed for a feed key held elsewhere to sign ('update-publisher sign --file').\n"
     "\n"
     "Nothing is written that an install of the release key (the one this tool is built\n"
     "with, or PUBLIC.pem) would refuse: a key that is neither the release key nor one the\n"
     "delegation names, a delegation it did not sign, one older than the previous feed's.\n",
     {.required = {"--releases", "--out"},
      .optional = {"--key", "--previous", "--days", "--product", "--delegation", "--release-key"},
      .flags = {"--unsigned"}}},
    {"check-feed",
     "usage: update-publisher check-feed --feed feed.json [--signature feed.json.sig]\n"
     "                                   [--key PUBLIC.pem] [--url FEED_URL]\n"
     "                                   --channel CHANNEL --installed VERSION\n"
     "                                   [--install-id ID] [--os VERSION]\n"
     "\n"
     "Checks the feed as an install would (signature with the given public key, or the\n"
     "key this tool is built with; product; expiry) and prints its serial and times, then\n"
     "what the install with identifier ID (the content of DATA/updates/install-id) on\n"
     "CHANNEL over VERSION would be offered: the offer as one JSON object (URLs made\n"
     "absolute against FEED_URL when given), exit 0; or \"no update: REASON\", exit 3.\n"
     "A feed that is not believed: the reason on standard error, exit 1. ID is needed only\n"
     "when a release the install could take is rolled out to more than 0 and less than 100\n"
     "per cent.\n",
     {.required = {"--feed", "--channel", "--installed"},
      .optional = {"--signature", "--key", "--os", "--url", "--install-id"}}},
    {"delegate",
     "usage: update-publisher delegate --key RELEASE.pem --feed-key FEED-PUBLIC.pem --days DAYS\n"
     "                                 --out feed-key.json [--previous OLD.json]\n"
     "                                 [--product IDENTIFIER] [--release-key PUBLIC.pem]\n"
     "\n"
     "Writes the delegation that lets the feed key sign the update feed, in force from now\n"
     "for DAYS days (1 to 400), and its signature with the release key to feed-key.json.sig.\n"
     "Its serial is one more than that of the previous delegation (OLD.json, or\n"
     "feed-key.json when it exists; else 1). A delegation with a higher serial replaces the\n"
     "old one on every install that sees it: that is how a feed key is renewed or revoked.\n"
     "RELEASE.pem must be the release key installs hold (the one this tool is built with,\n"
     "or PUBLIC.pem), and the feed key a valid Ed25519 key of neither small order nor the\n"
     "release key's.\n",
     {.required = {"--key", "--feed-key", "--days", "--out"},
      .optional = {"--previous", "--product", "--release-key"}}},
    {"delta",
     "usage: update-publisher delta --from OLD.dmg --to NEW.dmg --out PATCH [--level N]\n"
     "                              [--json]\n"
     "\n"
     "Writes PATCH, a zstd frame that rebuilds NEW.dmg byte for byte from OLD.dmg (zstd\n"
     "--patch-from: OLD.dmg as the reference, long-distance matching, a window over both\n"
     "images). Level N (1 to 22, default 9). Prints the patch's size against the image's\n"
     "and its SHA-256; with --json, one JSON object instead (\"bytes\", \"imageBytes\",\n"
     "\"sha256\"). List it in releases.json under NEW's release with \"from\" set to OLD's\n"
     "version and \"file\" naming PATCH: the feed takes its size and SHA-256 from the file.\n",
     {.required = {"--from", "--to", "--out"}, .optional = {"--level"}, .flags = {"--json"}}},
    bootstrap::releaseCommand(),
};

// Gives part as a percentage of whole with two decimals. For example, 1234567 of 98765432 gives
// "1.25%". The 32-byte buffer holds any such result for sizes the callers pass.
std::string percentText(std::int64_t part, std::int64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%",
                100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

// Turns the parsed options into a deltaRequest, calls writeDelta, and prints the result either as
// a line or as one JSON object. It returns 0, 1 on a failed write, or kUsageStatus for a malformed
// level.
int runDelta(const bootstrap::toolCommand& which, bootstrap::toolOptions& parsed) {
  auto& v = parsed.values;
  bootstrap::deltaRequest request{v["--from"], v["--to"], v["--out"]};
  if (v.contains("--level")) {
    const std::string& level = v["--level"];
    // Only the form of the level is checked here: one or two digits, so std::stoi can neither
    // throw nor overflow. "07" becomes 7, while "123", "" and "-1" are refused. Whether the number
    // lies in the range the help states is left to writeDelta.
    if (level.empty() || level.size() > 2 ||
        level.find_first_not_of("0123456789") != std::string::npos) {
      bootstrap::printUsageError("update-publisher", which.name,
                                 "--level needs a number, got \"" + level + "\"");
      return kUsageStatus;
    }
    request.Level = std::stoi(level);
  }
  // A failure from writeDelta is printed with the tool's prefix and ends with status 1. Nothing
  // goes to standard output in that case.
  auto made = bootstrap::writeDelta(request);
  if (!made) {
    std::fprintf(stderr, "update-publisher: %s\n", made.error().message.c_str());
    return 1;
  }
  // With --json the same three facts appear as one object for scripts to read, and the readable
  // line below is skipped.
  if (parsed.flags["--json"]) {
    std::printf("%s\n",
                bootstrap::shownJson(bootstrap::writeJsonObject({{"bytes", made->PatchBytes},
                                                                 {"imageBytes", made->ImageBytes},
                                                                 {"sha256", made->Sha256}}))
                    .c_str());
    return 0;
  }
  // An example of the line: "patch.zst: 1234567 bytes for an image of 98765432 (1.25%), sha256
  // HEX".
  bootstrap::printShownLine(
      stdout, request.OutPath + ": " + std::to_string(made->PatchBytes) +
                  " bytes for an image of " + std::to_string(made->ImageBytes) + " (" +
                  percentText(made->PatchBytes, made->ImageBytes) + "), sha256 " + made->Sha256);
  return 0;
}

// A null command gives an empty command name to printUsageError. The return value is the exit
// status, so callers can return it directly.
int usageError(const command* which, const std::string& text) {
  bootstrap::printUsageError("update-publisher", which ? which->name : "", text);
  return kUsageStatus;
}

// Maps a Status to an exit status: 0 on success, or the prefixed message on standard error and 1.
// Callers that hold a failed Result of another type wrap its error in std::unexpected so they can
// use this too.
int reportStatus(const Status& status) {
  if (status) return 0;
  bootstrap::printShownLine(stderr, "update-publisher: " + status.error().message);
  return 1;
}

// Gathers the feed options into a feedRequest for writeFeed. Options that are absent leave their
// fields empty, and writeFeed reads an empty field as its documented default. On success it prints
// "OUT: serial N".
int runFeed(const command& which, bootstrap::toolOptions& parsed) {
  auto& v = parsed.values;
  const bool unsigned_ = parsed.flags["--unsigned"];
  // Exactly one of the two must be given. The comparison refuses both when both are present (true
  // == true) and when neither is present (false == false).
  if (unsigned_ == v.contains("--key"))
    return usageError(&which, "give one of --key and --unsigned");
  bootstrap::feedRequest request;
  request.ReleasesPath = v["--releases"];
  request.OutPath = v["--out"];
  if (v.contains("--previous")) request.PreviousPath = v["--previous"];
  if (v.contains("--key")) request.KeyPath = v["--key"];
  if (v.contains("--product")) request.Product = v["--product"];
  if (v.contains("--delegation")) request.DelegationPath = v["--delegation"];
  // The key file's text replaces the built-in release key for every check writeFeed makes. A file
  // that cannot be read stops the command before anything is written.
  if (v.contains("--release-key")) {
    auto key = bootstrap::readKeyFile(v["--release-key"]);
    if (!key) return reportStatus(std::unexpected(key.error()));
    request.ReleaseKeyPem = *key;
  }
  // Between one and four digits, so std::stoll cannot fail and the value lies from 0 to 9999. Any
  // narrower range is left to writeFeed. When --days is absent, Days stays empty and writeFeed
  // picks the lifetime itself.
  if (v.contains("--days")) {
    const std::string& days = v["--days"];
    if (days.empty() || days.size() > 4 ||
        days.find_first_not_of("0123456789") != std::string::npos)
      return usageError(&which, "--days needs a number of days, got \"" + days + "\"");
    request.Days = std::stoll(days);
  }
  // writeFeed makes every check before it writes, so a refusal here leaves the output paths
  // untouched.
  auto serial = bootstrap::writeFeed(request);
  if (!serial) return reportStatus(std::unexpected(serial.error()));
  bootstrap::printShownLine(stdout, request.OutPath + ": serial " + std::to_string(*serial));
  return 0;
}

// Builds a delegateRequest in the same way runFeed builds its request. Here --days is required
// rather than optional, and the serial is printed with printf instead of printShownLine.
int runDelegate(const command& which, bootstrap::toolOptions& parsed) {
  auto& v = parsed.values;
  bootstrap::delegateRequest request;
  request.KeyPath = v["--key"];
  request.FeedKeyPath = v["--feed-key"];
  request.OutPath = v["--out"];
  if (v.contains("--previous")) request.PreviousPath = v["--previous"];
  if (v.contains("--product")) request.Product = v["--product"];
  if (v.contains("--release-key")) {
    auto key = bootstrap::readKeyFile(v["--release-key"]);
    if (!key) return reportStatus(std::unexpected(key.error()));
    request.ReleaseKeyPem = *key;
  }
  // The same four-digit form check as the feed's --days, so "0" and "9999" both reach
  // writeDelegation. The help's range of 1 to 400 days is not checked here.
  const std::string& days = v["--days"];
  if (days.empty() || days.size() > 4 || days.find_first_not_of("0123456789") != std::string::npos)
    return usageError(&which, "--days needs a number of days, got \"" + days + "\"");
  request.Days = std::stoll(days);
  auto serial = bootstrap::writeDelegation(request);
  if (!serial) return reportStatus(std::unexpected(serial.error()));
  std::printf("%s: delegation serial %lld\n", request.OutPath.c_str(),
              static_cast<long long>(*serial));
  return 0;
}

// Checks a feed as an install would. The exit status is 0 when an offer is printed as JSON,
// kNoUpdateStatus when the feed is believed but offers nothing, and 1 when the feed is not
// believed or the key file cannot be read.
int runCheckFeed(bootstrap::toolOptions& parsed) {
  auto& v = parsed.values;
  bootstrap::feedCheck request;
  request.FeedPath = v["--feed"];
  if (v.contains("--signature")) request.SignaturePath = v["--signature"];
  // Without --key the feed is checked against the key built into this tool, which is the same
  // default an install holds.
  if (v.contains("--key")) {
    auto key = bootstrap::readKeyFile(v["--key"]);
    if (!key) return reportStatus(std::unexpected(key.error()));
    request.KeyPem = *key;
  } else {
    request.KeyPem = bootstrap::kUpdateKeyPem;
  }
  if (v.contains("--url")) request.Url = v["--url"];
  if (v.contains("--os")) request.System = v["--os"];
  request.Channel = v["--channel"];
  request.Installed = v["--installed"];
  // This option is read without the contains test used for the others. checkFeed receives whatever
  // the values map yields for the name.
  request.InstallId = v["--install-id"];
  auto verdict = bootstrap::checkFeed(request);
  if (!verdict) return reportStatus(std::unexpected(verdict.error()));
  // The serial and times are printed whenever the feed is believed, before either the offer or the
  // reason there is none.
  bootstrap::printShownLine(stdout, verdict->Summary);
  if (!verdict->OfferJson) {
    bootstrap::printShownLine(stdout, "no update: " + verdict->Reason);
    return kNoUpdateStatus;
  }
  std::printf("%s\n", bootstrap::shownJson(*verdict->OfferJson).c_str());
  return 0;
}

// Dispatches on the command name that readCommandLine matched. Commands with more than a call or
// two have their own functions. keygen, sign, manifest and check are handled here, and check is
// the fallthrough for every name not tested.
int runCommand(const command& which, bootstrap::toolOptions& parsed) {
  auto& v = parsed.values;
  if (which.name == "keygen")
    return reportStatus(bootstrap::generateKeys(v["--private"], v["--public"]));
  if (which.name == "sign") {
    // The two inputs differ only in their size cap and in how the file is signed. Giving both, or
    // neither, is a usage error.
    if (v.contains("--manifest") == v.contains("--file"))
      return usageError(&which, "give one of --manifest and --file");
    if (v.contains("--manifest"))
      return reportStatus(bootstrap::signManifest(v["--key"], v["--manifest"], v["--out"]));
    // Any file is capped at the feed's size limit, client::kFeedCap, because a feed is the file
    // this is most often used for.
    return reportStatus(bootstrap::signFile(v["--key"], v["--file"], v["--out"], client::kFeedCap));
  }
  if (which.name == "feed") return runFeed(which, parsed);
  if (which.name == "check-feed") return runCheckFeed(parsed);
  if (which.name == "delegate") return runDelegate(which, parsed);
  if (which.name == "delta") return runDelta(which, parsed);
  if (which.name == "release") return bootstrap::runRelease(which, parsed);
  if (which.name == "manifest") {
    std::vector<bootstrap::imageSource> images;
    // Each argument is split at its first '='. For example, "arm64=out/a.dmg" gives architecture
    // "arm64" and path "out/a.dmg", and "x=y=z" gives "x" and "y=z". An argument with no '=' stops
    // the command before any image is read.
    for (const std::string& imageArg : parsed.lists["--image"]) {
      auto eq = imageArg.find('=');
      if (eq == std::string::npos)
        return usageError(&which, "--image needs ARCH=PATH, got \"" + imageArg + "\"");
      images.push_back({imageArg.substr(0, eq), imageArg.substr(eq + 1)});
    }
    return reportStatus(
        bootstrap::writeManifest(v["--version"], parsed.flags["--preview"], images, v["--out"]));
  }
  // check
  auto key = bootstrap::readKeyFile(v["--key"]);
  // Only the check branch reaches this line. It reads the public key before verifying the job
  // directory with verifiedWithKey.
  if (!key) return reportStatus(std::unexpected(key.error()));
  auto verdict = bootstrap::verifiedWithKey(v["--job"], v["--installed"], *key);
  if (!verdict) {
    // Exactly the bootstrap's own text, so that both can be compared, and what it refers to.
    bootstrap::printShownLine(
        stderr, verdict.error().message +
                    bootstrap::refusalDetail(verdict.error(), v["--job"], v["--installed"]));
    return 1;
  }
  // Success prints the version of the verified update, not the installed version given on the
  // command line.
  bootstrap::printShownLine(stdout, "ok: " + verdict->Version);
  return 0;
}

// readCommandLine handles help, unknown commands and option errors itself. It returns a null
// command together with the exit status to end with, so runCommand only sees options that passed
// the table's rules.
int run(int argc, char** argv) {
  bootstrap::commandLine line = bootstrap::readCommandLine(
      {"update-publisher", kGeneralUsage, kCommands, kUsageStatus}, argc, argv);
  if (line.command == nullptr) return line.exitStatus;
  return runCommand(*line.command, line.options);
}

}  // namespace

int main(int argc, char** argv) {
  // The status from run goes through statusAfterOutput along with the tool name and 1.
  return bootstrap::statusAfterOutput("update-publisher", run(argc, argv), 1);
}
