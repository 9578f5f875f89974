/*
 * Turns the `release` command line into a releaseRequest, hands it to publishRelease, and prints
 * what came back: the lines of what was written, then the site check's table. Text options are
 * copied only when given, so the request's own defaults stand otherwise; numbers are checked for
 * digits and an upper bound before they are narrowed into the request. Exit status is 2 for a bad
 * command line, 1 when publishing fails or any row of the site check fails, and 0 otherwise.
 */
#include "release_options.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "release_command.h"
#include "tool_output.h"

namespace bootstrap {
namespace {

// Kept apart from the 1 that a failed publish or failed site check returns, so scripts can tell a
// mistyped command from a bad site.
constexpr int kUsageStatus = 2;

constexpr std::string_view kUsage =
    "usage: update-publisher release --site DIR --version VERSION --image NEW.dmg\n"
    "                                --key RELEASE.pem --rollout PERCENT\n"
    "                                [--feed-key FEED.pem --delegation feed-key.json]\n"
    "                                [--releases releases.json] [--channel CHANNEL]\n"
    "                                [--minimum-os VERSION] [--notes-url URL] [--critical]\n"
    "                                [--url FEED_URL] [--days DAYS] [--deltas N]\n"
    "                                [--delta-share PERCENT] [--level N]\n"
    "\n"
    "Publishes VERSION in the site folder DIR, served at the folder of FEED_URL:\n"
    "DIR/VERSION/ gets the image (Holvirac-VERSION-macOS-x64.dmg), manifest.json and\n"
    "manifest.sig signed with the release key, and a patch from-OLD.zst from each of the N\n"
    "newest older versions listed (default 3) whose image is in the site, kept only while\n"
    "under PERCENT of the image (default 25). The release is added to releases.json\n"
    "(default DIR/releases.json) on CHANNEL (default stable), and the feed DIR/feed.json is\n"
    "written with the next serial and signed with the release key, or with the feed key and\n"
    "its delegation.\n"
    "\n"
    "Then the site is checked as an install of each older version listed would see it:\n"
    "the feed believed under the release key, the offer, the manifest and its signature, the\n"
    "image, and the patch's size, SHA-256 and the image it rebuilds. A table shows each\n"
    "install. Only when all holds do releases.json, feed.json and feed.json.sig take their\n"
    "places; otherwise the served feed stays as it was and the exit status is 1.\n";

// Returns the status so that every caller can end with `return usageError(...)`.
int usageError(const toolCommand& which, const std::string& text) {
  printUsageError("update-publisher", which.name, text);
  return kUsageStatus;
}

// A whole number of at most `digits` digits.
bool numberIn(const std::string& text, std::size_t digits, long long& into) {
  // Only bare digits pass: "+5", "-1", " 7" and "" are refused, while "007" gives 7. With at most
  // 4 digits the largest value is 9999, so the conversion below cannot overflow or meet a
  // non-digit.
  if (text.empty() || text.size() > digits ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  into = std::stoll(text);
  return true;
}

}  // namespace

toolCommand releaseCommand() {
  return {"release",
          kUsage,
          {.required = {"--site", "--version", "--image", "--key", "--rollout"},
           .optional = {"--feed-key", "--delegation", "--releases", "--channel", "--minimum-os",
                        "--notes-url", "--url", "--days", "--deltas", "--delta-share", "--level"},
           .flags = {"--critical"}}};
}

int runRelease(const toolCommand& which, toolOptions& options) {
  auto& v = options.values;
  releaseRequest request;
  request.SitePath = v["--site"];
  request.Version = v["--version"];
  request.ImagePath = v["--image"];
  request.KeyPath = v["--key"];
  request.Critical = options.flags["--critical"];
  // Each pair holds a pointer into `request`; an option that was not given leaves its field as
  // declared, such as Channel "stable" or an empty ReleasesPath that means SITE/releases.json.
  for (auto [name, field] : {std::pair{"--feed-key", &request.FeedKeyPath},
                             {"--delegation", &request.DelegationPath},
                             {"--releases", &request.ReleasesPath},
                             {"--channel", &request.Channel},
                             {"--minimum-os", &request.MinimumOs},
                             {"--notes-url", &request.NotesUrl},
                             {"--url", &request.FeedUrl}})
    if (v.contains(name)) *field = v[name];
  // Three digits and then at most 100: "100" passes, "101" fails the bound, and "1000" already
  // fails the digit count.
  long long number = 0;
  if (!numberIn(v["--rollout"], 3, number) || number > 100)
    return usageError(which, "--rollout needs a share of 0 to 100, got \"" + v["--rollout"] + "\"");
  request.Rollout = number;
  struct numeric {
    const char* name;
    long long most;
    long long* into;
  };
  // The locals start at the request's defaults, so an absent option keeps its default; they are
  // long long so numberIn can write into them before narrowing.
  long long days = request.Days, deltas = request.DeltaSources, share = request.DeltaSharePercent,
            level = request.Level;
  for (const numeric& n : {numeric{"--days", 9999, &days}, numeric{"--deltas", 32, &deltas},
                           numeric{"--delta-share", 100, &share}, numeric{"--level", 99, &level}}) {
    if (!v.contains(n.name)) continue;
    // Every option gets the same 4-digit cap and then its own maximum, so "--deltas 33" and
    // "--level 100" are both refused with the bound named in the message.
    if (!numberIn(v[n.name], 4, *n.into) || *n.into > n.most)
      return usageError(which, std::string(n.name) + " needs a number up to " +
                                   std::to_string(n.most) + ", got \"" + v[n.name] + "\"");
  }
  // Each value is now at most 9999, so the casts to int lose nothing.
  request.Days = days;
  request.DeltaSources = static_cast<int>(deltas);
  request.DeltaSharePercent = static_cast<int>(share);
  request.Level = static_cast<int>(level);

  auto made = publishRelease(request);
  // A publish error comes with no table: only the reason goes to standard error, and the status is
  // 1.
  if (!made) {
    printShownLine(stderr, "update-publisher: " + made.error().message);
    return 1;
  }
  for (const std::string& line : made->Lines) printShownLine(stdout, line);
  // A failed check sends the whole table to standard error; the publish lines above it have
  // already gone to standard output either way.
  std::FILE* table = made->Site.Failed ? stderr : stdout;
  // Without any older version there are no rows, so report.Failed can only be false and this ends
  // with 0.
  if (made->Site.Rows.empty()) {
    printShownLine(stdout, "site check: no older version is listed");
    return 0;
  }
  printShownLine(table, "site check: " + made->Site.Feed);
  std::string text = siteTable(made->Site);
  // siteTable ends every line with '\n', so each pass prints one line and erases it along with its
  // newline until the text is empty.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    printShownLine(table, text.substr(0, end));
    text.erase(0, end + 1);
  }
  // The table has been shown first so the failing rows can be seen; the status is then 1.
  if (made->Site.Failed) {
    printShownLine(stderr,
                   "update-publisher: the site check failed; feed.json and releases.json are "
                   "left as they were");
    return 1;
  }
  return 0;
}

}  // namespace bootstrap
