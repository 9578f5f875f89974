// update-publisher: makes the signing keys, manifests and signatures of updates, and runs
// the bootstrap's own verification over a prepared job directory.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "verify/verified.h"

namespace {

using bootstrap::Status;

constexpr int kUsageStatus = 2;

constexpr std::string_view kGeneralUsage =
    "usage: update-publisher COMMAND [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  keygen    make an Ed25519 key pair for signing manifests\n"
    "  manifest  write the manifest of an update from its disk images\n"
    "  sign      sign a manifest\n"
    "  check     verify a job directory exactly as the bootstrap does\n"
    "\n"
    "Run 'update-publisher COMMAND --help' for the options of a command.\n";

struct command {
  std::string_view name;
  std::string_view usage;
  std::vector<std::string_view> required;  // options that take a value, all needed
  std::vector<std::string_view> repeated;  // options that take a value, one or more
  std::vector<std::string_view> flags;     // options without a value
};

const command kCommands[] = {
    {"keygen",
     "usage: update-publisher keygen --private PRIVATE.pem --public PUBLIC.pem\n"
     "\n"
     "Makes a new Ed25519 key pair. The private key is written as PKCS#8 PEM with mode\n"
     "0600, the public key as SubjectPublicKeyInfo PEM (the form the bootstrap is built\n"
     "with). Existing files are never overwritten.\n",
     {"--private", "--public"},
     {},
     {}},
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
     {"--version", "--out"},
     {"--image"},
     {"--preview"}},
    {"sign",
     "usage: update-publisher sign --key PRIVATE.pem --manifest manifest.json --out manifest.sig\n"
     "\n"
     "Writes the raw 64-byte Ed25519 signature of the manifest's exact bytes.\n",
     {"--key", "--manifest", "--out"},
     {},
     {}},
    {"check",
     "usage: update-publisher check --key PUBLIC.pem --job JOBDIR --installed VERSION\n"
     "\n"
     "Verifies manifest.json, manifest.sig and update.dmg in JOBDIR against an installed\n"
     "VERSION exactly as the bootstrap does, with the given public key. Prints\n"
     "\"ok: VERSION\" with the update's version and exits 0, or prints the bootstrap's\n"
     "refusal on standard error and exits 1.\n",
     {"--key", "--job", "--installed"},
     {},
     {}},
};

struct options {
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
  std::map<std::string, bool, std::less<>> flags;
};

int usageError(const command* which, const std::string& text) {
  std::fprintf(stderr, "update-publisher: %s\n", text.c_str());
  std::string hint = which ? "update-publisher " + std::string(which->name) + " --help"
                           : std::string("update-publisher --help");
  std::fprintf(stderr, "Run '%s' for usage.\n", hint.c_str());
  return kUsageStatus;
}

bool contains(const std::vector<std::string_view>& names, std::string_view name) {
  for (std::string_view candidate : names)
    if (candidate == name) return true;
  return false;
}

// Accepts "--name value" and "--name=value". Returns an error text, or nothing.
std::optional<std::string> parseOptions(const command& which, int argc, char** argv,
                                        options& parsed) {
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string name(arg);
    std::optional<std::string> value;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
    }
    if (contains(which.flags, name)) {
      if (value) return "option " + name + " takes no value";
      parsed.flags[name] = true;
      continue;
    }
    bool single = contains(which.required, name);
    if (!single && !contains(which.repeated, name)) return "unknown argument \"" + name + "\"";
    if (!value) {
      if (i + 1 >= argc) return "option " + name + " needs a value";
      value = argv[++i];
    }
    if (single) {
      if (parsed.values.contains(name)) return "option " + name + " given twice";
      parsed.values[name] = *value;
    } else {
      parsed.lists[name].push_back(*value);
    }
  }
  for (std::string_view name : which.required)
    if (!parsed.values.contains(name)) return "missing option " + std::string(name);
  for (std::string_view name : which.repeated)
    if (!parsed.lists.contains(name)) return "missing option " + std::string(name);
  return std::nullopt;
}

int reportStatus(const Status& status) {
  if (status) return 0;
  std::fprintf(stderr, "update-publisher: %s\n", status.error().message.c_str());
  return 1;
}

int runCommand(const command& which, options& parsed) {
  auto& v = parsed.values;
  if (which.name == "keygen")
    return reportStatus(bootstrap::generateKeys(v["--private"], v["--public"]));
  if (which.name == "sign")
    return reportStatus(bootstrap::signManifest(v["--key"], v["--manifest"], v["--out"]));
  if (which.name == "manifest") {
    std::vector<bootstrap::imageSource> images;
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
  if (!key) return reportStatus(std::unexpected(key.error()));
  auto verdict = bootstrap::verifiedWithKey(v["--job"], v["--installed"], *key);
  if (!verdict) {
    // Exactly the bootstrap's own text, so that both can be compared.
    std::fprintf(stderr, "%s\n", verdict.error().message.c_str());
    return 1;
  }
  std::printf("ok: %s\n", verdict->Version.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kGeneralUsage.data(), stderr);
    return kUsageStatus;
  }
  std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    std::fputs(kGeneralUsage.data(), stdout);
    return 0;
  }
  for (const command& which : kCommands) {
    if (which.name != name) continue;
    for (int i = 2; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::fputs(which.usage.data(), stdout);
        return 0;
      }
    }
    options parsed;
    if (auto problem = parseOptions(which, argc - 2, argv + 2, parsed))
      return usageError(&which, *problem);
    return runCommand(which, parsed);
  }
  return usageError(nullptr, "unknown command \"" + std::string(name) + "\"");
}
