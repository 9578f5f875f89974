// holvirac-update: runs the library's check for one install and prints what it is offered.
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download_command.h"
#include "holvirac/update_fetch.h"

namespace {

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

struct command {
  std::string_view name;
  std::string_view usage;
  std::vector<std::string_view> required;  // options that take a value, all needed
  std::vector<std::string_view> optional;  // options that take a value, at most once
  std::vector<std::string_view> repeated;  // options that take a value, any number
};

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
     {"--channel", "--data", "--installed"},
     {"--os", "--ca-file"},
     {"--feed", "--signature"}},
};

struct options {
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
};

int usageError(const command* which, const std::string& text) {
  std::fprintf(stderr, "holvirac-update: %s\n", text.c_str());
  std::string hint = which ? "holvirac-update " + std::string(which->name) + " --help"
                           : std::string("holvirac-update --help");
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
    const bool single = contains(which.required, name) || contains(which.optional, name);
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
  return std::nullopt;
}

// A JSON string: quotes, backslashes and control characters escaped, and "<", ">", "&" as
// \u escapes like every record the project writes.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || c == '<' || c == '>' || c == '&') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// "YYYY-MM-DDTHH:MM:SSZ" of seconds since the epoch.
std::string utcText(std::int64_t seconds) {
  const std::time_t at = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32] = "";
  if (::gmtime_r(&at, &parts) != nullptr)
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The offer as one line of JSON, members in ascending order of their names.
std::string offerJson(const hvu_offer& offer) {
  std::string out = "{";
  out += "\"critical\":" + std::string(offer.critical ? "true" : "false");
  out += ",\"feedExpires\":" + quoted(utcText(offer.feed_expires));
  out += ",\"feedSerial\":" + std::to_string(offer.feed_serial);
  out += ",\"imageBytes\":" + std::to_string(offer.image_bytes);
  out += ",\"imageSha256\":" + quoted(offer.image_sha256);
  out += ",\"imageUrl\":" + quoted(offer.image_url);
  out += ",\"manifestUrl\":" + quoted(offer.manifest_url);
  out += ",\"notesUrl\":" + quoted(offer.notes_url);
  out += ",\"signatureUrl\":" + quoted(offer.signature_url);
  out += ",\"version\":" + quoted(offer.version);
  return out + "}";
}

int runCheck(const command& which, options& parsed) {
  if (!parsed.lists.contains("--feed")) return usageError(&which, "missing option --feed");
  std::vector<const char*> feeds, signatures;
  for (const std::string& url : parsed.lists["--feed"]) feeds.push_back(url.c_str());
  for (const std::string& url : parsed.lists["--signature"]) signatures.push_back(url.c_str());
  if (!signatures.empty() && signatures.size() != feeds.size())
    return usageError(&which, "give one --signature per --feed, or none");
  auto& v = parsed.values;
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
  if (status == HVU_REFUSED) return usageError(&which, error.message);
  if (status != HVU_OK) {
    std::fprintf(stderr, "holvirac-update: %s\n", error.message);
    return kFailedStatus;
  }
  if (!offer.available) {
    std::printf("no update: %s\n", offer.reason);
    return kNoUpdateStatus;
  }
  std::printf("%s\n", offerJson(offer).c_str());
  return kOfferStatus;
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
  if (name == "download") return runDownload(argc - 2, argv + 2);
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
    if (which.name == "check") return runCheck(which, parsed);
  }
  return usageError(nullptr, "unknown command \"" + std::string(name) + "\"");
}
