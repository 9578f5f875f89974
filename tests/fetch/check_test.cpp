// The check through its C interface, with feeds served from memory.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "check/install_identity.h"
#include "feed/feed_url.h"
#include "feed/utc_time.h"
#include "feed_support.h"
#include "holvirac/update_fetch.h"
#include "test_support.h"

namespace {

using testing::MatchesRegex;
using testing_support::exists;
using testing_support::feedRelease;
using testing_support::feedSignature;
using testing_support::feedText;
using testing_support::memoryServer;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr const char* kFeedUrl = "https://updates.example/holvirac/feed.json";
// A regular-expression fragment, not a literal time. The expected messages that use it must still
// escape their other metacharacters, such as the parentheses and dots seen below.
constexpr const char* kTime = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";

// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first match is replaced, so a pattern that also appears later in the text leaves the
  // later copies as they are.
  const std::size_t at = text.find(from);
  // A pattern missing from the text fails the test here, but the text still comes back unchanged
  // so that the rest of the table runs.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string withTimes(std::string pattern) {
  // The search restarts from the start after each replacement. This ends because the inserted
  // fragment never contains "TIME", so "issued TIME, expires TIME" becomes two copies of the
  // fragment in two passes.
  for (std::size_t at; (at = pattern.find("TIME")) != std::string::npos;)
    pattern.replace(at, 4, kTime);
  return pattern;
}

unsigned modeOf(const std::string& path) {
  struct stat info;
  // lstat reports a link's own mode rather than its target's. The mask keeps the permission,
  // setuid, setgid and sticky bits. A missing path gives 0, so a comparison with 0600u fails
  // instead of reading an unset struct.
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The densest feed of at most 1 MiB that the members allow: every release with every member
// and 32 patches, every text as short as its rule lets it be; about one JSON value per 22
// bytes, 47000 in all, against the reader's cap of 131072.
std::string densestFeed() {
  // A feed with an empty release list. Its "\"releases\":[]" is the spot where the generated
  // releases are spliced in at the end.
  const std::string text = feedText(7, {});
  // Sixty-four characters: the length of a hex SHA-256, the shortest text the rule for hashes
  // allows.
  const std::string sha(64, 'a');
  std::string releases;
  // The loop has no bound of its own and stops only at the size check below. Releases are numbered
  // 2.0.0, 2.0.1 and so on, so no version repeats.
  for (int i = 0;; ++i) {
    std::string one = std::string(i > 0 ? "," : "") + R"({"version":"2.0.)" + std::to_string(i) +
                      R"(","channel":"stable","minimumOs":"","manifestUrl":"a",)" +
                      R"("signatureUrl":"a","imageUrl":"a","imageBytes":1000000,"imageSha256":")" +
                      sha + R"(","rollout":100,"critical":false,"pulled":false,"notesUrl":"",)" +
                      R"("deltas":[)";
    // Thirty-two patches from 1.0.0 to 1.0.31. Each starts from a distinct version older than
    // 2.0.i, so none is refused as listed twice or as not older.
    for (int d = 0; d < 32; ++d)
      one += std::string(d > 0 ? "," : "") + R"({"from":"1.0.)" + std::to_string(d) +
             R"(","url":"a","bytes":1,"sha256":")" + sha + "\"}";
    one += "]}";
    // The splice below puts the releases between brackets that the empty list already has, so the
    // final size is exactly text.size() plus releases.size(). This test keeps that sum at or under
    // 1048576 bytes, the largest feed accepted.
    if (text.size() + releases.size() + one.size() > 1048576) break;
    releases += one;
  }
  return replaced(text, "\"releases\":[]", "\"releases\":[" + releases + "]");
}

// Each test gets its own temporary data directory and in-memory server. The offer and error are
// zero-initialised and are overwritten by every call to check().
struct CheckTest : ::testing::Test {
  TempDir data;
  memoryServer server;
  hvu_offer offer{};
  hvu_error error{};

  void SetUp() override {
    // The expected outcomes assume the build's update key is the test public key. With another key
    // every signature check would fail, so the tests are skipped rather than failed.
    if (bootstrap::kUpdateKeyPem !=
        testing_support::readFile(std::string(BOOTSTRAP_TEST_SOURCE_DIR) +
                                  "/test-keys/update-test-public.pem"))
      GTEST_SKIP() << "built with another update key";
  }

  // Bounds for the next check; 0: the defaults.
  const volatile int* cancel = nullptr;
  int deadlineMs = 0;
  int maxLifetimeDays = 0;

  // Defaults give one feed, installed version 1.0.0 and macOS 14.0. The request keeps pointers
  // into `urls`, `installed` and the local transport, and all of these outlive the call because
  // hvu_check returns before this function does.
  hvu_status check(const std::vector<std::string>& urls = {kFeedUrl},
                   const std::string& installed = "1.0.0", const char* os = "14.0") {
    std::vector<const char*> feeds;
    for (const std::string& url : urls) feeds.push_back(url.c_str());
    const hvu_transport transport = server.transport();
    // Value-initialisation zeroes every member this function does not set.
    hvu_check_request request{};
    request.feed_urls = feeds.data();
    request.feed_url_count = feeds.size();
    request.channel = "stable";
    request.data_directory = data.path.c_str();
    request.installed_version = installed.c_str();
    request.os_version = os;
    request.transport = &transport;
    request.cancel = cancel;
    request.deadline_ms = deadlineMs;
    request.max_feed_lifetime_days = maxLifetimeDays;
    // The results land in the fixture's own offer and error, which each test then reads.
    return hvu_check(&request, &offer, &error);
  }

  std::string state() {
    const std::string path = data.path + "/updates/feed-state.json";
    // A missing state file gives "", so a check refused on a fresh directory leaves state() equal
    // to its value before the check.
    return exists(path) ? readFile(path) : "";
  }

  void setInstallId(const std::string& id) {
    std::filesystem::create_directories(data.path + "/updates");
    // Mode 0600 matches the mode the check gives its own identifier in
    // WritesOnlyTheSerialAndTheInstallIdentifier.
    writeFile(data.path + "/updates/install-id", id, 0600);
  }
};

TEST_F(CheckTest, BelievesOnlyAFreshAuthenticFeed) {
  // `other` differs from `one` only by version. A signature made for its text is genuine, but not
  // for the bytes actually served.
  const std::vector<feedRelease> one = {{}};
  const std::vector<feedRelease> other = {{.version = "1.3.0"}};
  // Used as the feed primed in an earlier check and, in one row, served again byte for byte, which
  // must be believed.
  const std::string accepted7 = feedText(7, one);
  struct row {
    const char* name;
    std::string primed;  // a feed accepted before, or ""
    std::string text;
    std::string signature;  // "" : the text's own
    std::string message;    // a pattern, TIME for a UTC time; "" : believed
  };
  // The boundary rows show the limits. A serial of 9007199254740991 (2^53 - 1) passes and the next
  // integer fails. A lifetime of exactly 31 * 86400 seconds, issued 3600 s ago and expiring 31 *
  // 86400 - 3600 s from now, passes, and one second more fails. Member names match exactly, so
  // "Serial" reads as a missing serial and a name that only folds to "releases" is ignored.
  const row rows[] = {
      {"good", "", feedText(7, one), "", ""},
      {"higher serial", accepted7, feedText(8, one), "", ""},
      {"same serial, same bytes", accepted7, accepted7, "", ""},
      {"bad signature", "", feedText(7, one), feedSignature(feedText(7, other)),
       "feed signature invalid"},
      {"signature of 65 bytes", "", accepted7, feedSignature(accepted7) + "\n",
       "feed signature invalid"},
      {"other product", "", feedText(7, one, -3600, 86400, "com.example.other"), "",
       "feed is for \"com.example.other\", not \"com.holvirac.client\""},
      {"expired", "", feedText(7, one, -8 * 86400, -60), "",
       withTimes("feed expired at TIME \\(issued TIME\\); this machine's clock reads TIME")},
      {"lower serial", accepted7, feedText(6, one), "",
       withTimes("feed serial 6 is lower than serial 7, accepted here before \\(this feed "
                 "issued TIME, expires TIME; this machine's clock reads TIME\\)")},
      {"same serial, other content", accepted7, feedText(7, other), "",
       withTimes("feed serial 7 differs from the feed of the same serial accepted here before "
                 "\\(this feed issued TIME, expires TIME; this machine's clock reads TIME\\)")},
      {"oversize", "", std::string(1048577, ' '), "",
       "GET https://updates\\.example/holvirac/feed\\.json: more than 1048576 bytes"},
      {"malformed JSON", "", "{\"serial\":7,", "", "feed invalid: unexpected end of JSON input"},
      {"member of the wrong type", "", "{\"product\":\"com.holvirac.client\",\"serial\":\"7\"}", "",
       "feed invalid: cannot decode string into integer"},
      {"critical not a boolean", "",
       feedText(7, one).replace(feedText(7, one).find("\"critical\":false"), 16,
                                "\"critical\":\"no\""),
       "", "feed invalid: cannot decode string into boolean"},
      {"rollout above 100", "", feedText(7, {{.rollout = 101}}), "",
       "feed invalid: release 1\\.2\\.0: rollout 101 is outside 0 to 100"},
      {"no expiry", "", "{\"product\":\"com.holvirac.client\",\"serial\":7}", "",
       "feed invalid: issuedAt and expiresAt are both needed"},
      {"repeated member", "",
       replaced(feedText(7, one), "\"releases\"", "\"serial\":8,\"releases\""), "",
       "feed invalid: repeated member \"serial\""},
      {"repeated member in a release", "",
       replaced(feedText(7, one), "\"pulled\":false", "\"pulled\":false,\"pulled\":true"), "",
       "feed invalid: repeated member \"pulled\""},
      // Read for its delegation before any signature holds; the name is shown printable.
      {"repeated member named with a C1 control, unsigned", "",
       replaced(feedText(7, one), "\"releases\"",
                "\"\xc2\x9b"
                "2J\":1,\"\xc2\x9b"
                "2J\":2,\"releases\""),
       feedSignature(feedText(7, other)), "feed invalid: repeated member \"\\\\xc2\\\\x9b2J\""},
      // Another reader takes "releases"; so does the check, not the name that folds to it.
      {"name that folds to a member", "",
       replaced(feedText(7, one), "]}", "],\"relea\u017fes\":[]}"), "", ""},
      {"member name in another case", "", replaced(feedText(7, one), "\"serial\"", "\"Serial\""),
       "", "feed invalid: serial must be 1 or more"},
      {"highest serial", "", feedText(9007199254740991, one), "", ""},
      {"the densest feed of 1 MiB", "", densestFeed(), "", ""},
      {"serial above 2^53 - 1", "", feedText(9007199254740992, one), "",
       "feed invalid: serial 9007199254740992 is above 9007199254740991"},
      {"issued after it expires", "", feedText(7, one, 7200, 3600), "",
       withTimes("feed invalid: issuedAt TIME is later than expiresAt TIME")},
      {"lifetime of 31 days", "", feedText(7, one, -3600, 31 * 86400 - 3600), "", ""},
      {"lifetime a second over 31 days", "", feedText(7, one, -3600, 31 * 86400 - 3599), "",
       withTimes("feed lifetime from TIME to TIME is longer than 31 days")},
      {"expiring in the year 9999", "", feedText(7, one, -3600, 250000000000), "",
       withTimes("feed lifetime from TIME to 99[0-9]{2}-.* is longer than 31 days")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir fresh;
    // Swapping gives each row its own data directory. Swapping back at the end of the row hands
    // the row's directory back to `fresh`, which removes it, and gives the fixture back its own
    // path.
    data.path.swap(fresh.path);  // each row on a data directory of its own
    if (!r.primed.empty()) {
      // Priming stores serial 7 with its hash, the baseline against which the lower and
      // same-serial rows are judged.
      server.serve(kFeedUrl, r.primed);
      ASSERT_EQ(check(), HVU_OK) << error.message;
    }
    // Taken before the check so that a refused row can be shown to leave the kept serial exactly
    // as it was.
    const std::string before = state();
    server.serve(kFeedUrl, r.text);
    // Overwrites only the signature body the server holds for this feed. The feed text stays as
    // served, so a mismatch comes from the signature alone.
    if (!r.signature.empty()) server.answers[std::string(kFeedUrl) + ".sig"].body = r.signature;
    const hvu_status status = check();
    if (r.message.empty()) {
      EXPECT_EQ(status, HVU_OK) << error.message;
      EXPECT_EQ(offer.available, 1);
      // A believed feed leaves only the serial and a 64-digit lowercase hex hash in the state
      // file.
      EXPECT_THAT(state(), MatchesRegex("\\{\"serial\":[0-9]+,\"sha256\":\"[0-9a-f]{64}\"\\}"));
    } else {
      EXPECT_EQ(status, HVU_FAILED);
      // MatchesRegex must match the whole message, so extra text before or after a pattern fails
      // the row.
      EXPECT_THAT(error.message, MatchesRegex(r.message));
      EXPECT_EQ(state(), before);
    }
    data.path.swap(fresh.path);
  }
}

// The patches a release lists are read as strictly as the rest of the feed, and the offer
// carries only the one from the installed version.
TEST_F(CheckTest, OffersThePatchFromTheInstalledVersion) {
  // A feed with one default release. withDeltas inserts a "deltas" array just after its "pulled"
  // member, which it assumes the default release carries.
  const std::string text = feedText(7, {{}});
  const std::string sha(64, 'a');
  const auto withDeltas = [&](const std::string& deltas) {
    return replaced(text, "\"pulled\":false", "\"pulled\":false,\"deltas\":[" + deltas + "]");
  };
  // A relative patch URL. It resolves against the feed URL, as the first row's expected delta URL
  // shows.
  const std::string from100 =
      R"({"from":"1.0.0","url":"1.2.0/from-1.0.0.zst","bytes":4000,"sha256":")" + sha + "\"}";
  const std::string from110 =
      R"({"from":"1.1.0","url":"https://cdn.example/p.zst","bytes":5000,"sha256":")" + sha + "\"}";
  struct row {
    const char* name;
    std::string text;
    std::string message;   // "" : believed
    std::string deltaUrl;  // the offer's, "" for none
  };
  // The first row lists the 1.1.0 patch before the 1.0.0 one, showing that the patch is picked by
  // its "from" version, not by position. The http row is still believed, with no patch offered.
  const row rows[] = {
      {"patch from the installed version", withDeltas(from110 + "," + from100), "",
       "https://updates.example/holvirac/1.2.0/from-1.0.0.zst"},
      {"patch from another version only", withDeltas(from110), "", ""},
      {"repeated member in a patch",
       withDeltas(replaced(from100, "\"bytes\":4000", "\"bytes\":4000,\"bytes\":1")),
       "feed invalid: repeated member \"bytes\"", ""},
      {"two patches from one version", withDeltas(from100 + "," + from100),
       "feed invalid: release 1\\.2\\.0: delta from \"1\\.0\\.0\": listed twice", ""},
      {"patch from a newer version", withDeltas(replaced(from100, "\"1.0.0\"", "\"1.3.0\"")),
       "feed invalid: release 1\\.2\\.0: delta from \"1\\.3\\.0\": not a version older "
       "than the release",
       ""},
      {"patch larger than the image", withDeltas(replaced(from100, "4000", "999999999")),
       "feed invalid: release 1\\.2\\.0: delta from \"1\\.0\\.0\": bytes 999999999 is "
       "outside 1 to [0-9]+",
       ""},
      // Nothing of the update needs the patch: a URL that breaks the rule withholds it.
      {"patch over http", withDeltas(replaced(from100, "1.2.0/from", "http://cdn.example/from")),
       "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir fresh;
    data.path.swap(fresh.path);
    server.serve(kFeedUrl, r.text);
    const hvu_status status = check();
    if (r.message.empty()) {
      ASSERT_EQ(status, HVU_OK) << error.message;
      // When no patch is offered, every delta field of the offer is empty or zero rather than left
      // over from a previous row.
      EXPECT_EQ(std::string(offer.delta_url), r.deltaUrl);
      EXPECT_EQ(std::string(offer.delta_from), r.deltaUrl.empty() ? "" : "1.0.0");
      EXPECT_EQ(offer.delta_bytes, r.deltaUrl.empty() ? 0 : 4000);
      EXPECT_EQ(std::string(offer.delta_sha256), r.deltaUrl.empty() ? "" : sha);
    } else {
      EXPECT_EQ(status, HVU_FAILED);
      EXPECT_THAT(error.message, MatchesRegex(r.message));
    }
    data.path.swap(fresh.path);
  }
}

TEST_F(CheckTest, ChoosesTheReleaseThisInstallMayTake) {
  // Buckets by the documented rule: SHA-256("ID:VERSION"), first 8 bytes, modulo 10000.
  const std::string idAt2053 = std::string(32, 'f');                // 1.2.0: bucket 2053
  // The rollout rows bound each bucket between two percentages. Bucket 2053 is offered at 21 %
  // (2053 < 2100) but not at 20 % (2053 ≥ 2000). Bucket 5423 is offered at 55 % (5423 < 5500) but
  // not at 54 %.
  const std::string idAt5423 = "0123456789abcdef0123456789abcdef";  // 1.2.0: bucket 5423
  // Designated initialisers let each row state only what differs from these defaults. An empty
  // `offered` means the row expects the offer to be withheld for `reason`.
  struct row {
    const char* name;
    std::vector<feedRelease> releases;
    std::string installed = "1.0.0";
    const char* os = "14.0";
    std::string id = std::string(32, 'f');
    std::string failureRecord = "";
    std::string offered = "";  // the version offered, or "" with `reason`
    std::string reason = "";
  };
  // Worth noting: "1.10.0" is newer than "1.9.0" by number, and minimum macOS "14" counts as equal
  // to "14.0". A critical release skips a partial rollout but not a rollout of 0. An unreadable
  // failure record is ignored rather than failing the check.
  const row rows[] = {
      {.name = "only another channel",
       .releases = {{.channel = "beta"}},
       .reason = "no release newer than 1.0.0 on channel stable"},
      {.name = "the newest on the channel",
       .releases = {{.version = "1.1.0"},
                    {.version = "1.3.0"},
                    {.version = "1.4.0", .channel = "beta"},
                    {.version = "1.2.0"}},
       .offered = "1.3.0"},
      {.name = "not newer",
       .releases = {{.version = "1.0.0"}},
       .reason = "no release newer than 1.0.0 on channel stable"},
      {.name = "older",
       .releases = {{.version = "0.9.0"}},
       .reason = "no release newer than 1.0.0 on channel stable"},
      {.name = "newer by number, not by text",
       .releases = {{.version = "1.10.0"}},
       .installed = "1.9.0",
       .offered = "1.10.0"},
      {.name = "minimum macOS above this one",
       .releases = {{.minimumOs = "14.1"}},
       .reason = "1.2.0 needs macOS 14.1"},
      {.name = "minimum macOS equal to this one",
       .releases = {{.minimumOs = "14"}},
       .offered = "1.2.0"},
      {.name = "minimum macOS not checked without a version",
       .releases = {{.minimumOs = "15.0"}},
       .os = nullptr,
       .offered = "1.2.0"},
      {.name = "pulled", .releases = {{.pulled = true}}, .reason = "1.2.0 pulled"},
      {.name = "pulled newest falls back to the one before",
       .releases = {{.version = "1.1.0"}, {.version = "1.2.0", .pulled = true}},
       .offered = "1.1.0"},
      {.name = "failed here",
       .releases = {{}},
       .failureRecord = "{\"reason\":\"startup_failed\",\"version\":\"1.2.0\",\"at\":1}",
       .reason = "1.2.0 failed here"},
      {.name = "another version failed here",
       .releases = {{}},
       .failureRecord = "{\"reason\":\"startup_failed\",\"version\":\"1.1.0\",\"at\":1}",
       .offered = "1.2.0"},
      {.name = "unreadable failure record",
       .releases = {{}},
       .failureRecord = "{\"version\":",
       .offered = "1.2.0"},
      {.name = "rollout 0", .releases = {{.rollout = 0}}, .reason = "1.2.0 rollout halted"},
      {.name = "rollout 100", .releases = {{.rollout = 100}}, .offered = "1.2.0"},
      {.name = "bucket 2053 inside 21 %",
       .releases = {{.rollout = 21}},
       .id = idAt2053,
       .offered = "1.2.0"},
      {.name = "bucket 2053 outside 20 %",
       .releases = {{.rollout = 20}},
       .id = idAt2053,
       .reason = "1.2.0 outside this install's rollout"},
      {.name = "bucket 5423 inside 55 %",
       .releases = {{.rollout = 55}},
       .id = idAt5423,
       .offered = "1.2.0"},
      {.name = "bucket 5423 outside 54 %",
       .releases = {{.rollout = 54}},
       .id = idAt5423,
       .reason = "1.2.0 outside this install's rollout"},
      {.name = "critical ignores a partial rollout",
       .releases = {{.rollout = 1, .critical = true}},
       .id = idAt2053,
       .offered = "1.2.0"},
      {.name = "critical at rollout 0 is halted too",
       .releases = {{.rollout = 0, .critical = true}},
       .reason = "1.2.0 rollout halted"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir fresh;
    data.path.swap(fresh.path);
    // Fixing the identifier fixes the rollout bucket, so each row's result does not depend on a
    // random identifier.
    setInstallId(r.id);
    if (!r.failureRecord.empty()) {
      // A failure record under updates/mac names a version that failed on this machine, and that
      // version alone is withheld.
      std::filesystem::create_directories(data.path + "/updates/mac");
      writeFile(data.path + "/updates/mac/failure.json", r.failureRecord);
    }
    server.serve(kFeedUrl, feedText(3, r.releases));
    // Every row is a successful check. The choice shows only in the offer's fields, and a withheld
    // release still reports the feed's serial 3.
    ASSERT_EQ(check({kFeedUrl}, r.installed, r.os), HVU_OK) << error.message;
    EXPECT_EQ(offer.available, r.offered.empty() ? 0 : 1);
    EXPECT_EQ(offer.version, r.offered);
    EXPECT_EQ(offer.reason, r.reason);
    EXPECT_EQ(offer.feed_serial, 3);
    data.path.swap(fresh.path);
  }
}

TEST_F(CheckTest, OfferCarriesAbsoluteUrlsAndTheImageFacts) {
  // The default release mixes relative, absolute-path and absolute URLs. The expectations below
  // show each one resolved against the feed URL; the image URL is already absolute.
  server.serve(kFeedUrl, feedText(1, {{.critical = true}}));
  ASSERT_EQ(check(), HVU_OK) << error.message;
  EXPECT_EQ(offer.available, 1);
  EXPECT_EQ(offer.critical, 1);
  EXPECT_STREQ(offer.version, "1.2.0");
  EXPECT_STREQ(offer.manifest_url, "https://updates.example/holvirac/1.2.0/manifest.json");
  EXPECT_STREQ(offer.signature_url, "https://updates.example/holvirac/1.2.0/manifest.sig");
  EXPECT_STREQ(offer.image_url, "https://cdn.example/Holvirac-1.2.0.dmg");
  EXPECT_STREQ(offer.notes_url, "https://updates.example/notes/1.2.0.html");
  EXPECT_EQ(offer.image_bytes, 1000000);
  EXPECT_EQ(offer.image_sha256, std::string(64, 'a'));
  EXPECT_STREQ(offer.reason, "");
  EXPECT_STREQ(error.message, "");
}

TEST_F(CheckTest, TriesMirrorsInTurnWithoutCaches) {
  const std::string first = "https://one.example/feed.json";
  const std::string second = "https://two.example/feed.json";
  // The first mirror answers 503, so its signature is never requested. The list of requests shows
  // the order: the first feed, the second feed, then the second feed's signature.
  server.answers[first] = {503, "busy"};
  server.serve(second, feedText(2, {{}}));
  ASSERT_EQ(check({first, second}), HVU_OK) << error.message;
  EXPECT_STREQ(offer.manifest_url, "https://two.example/1.2.0/manifest.json");
  EXPECT_EQ(server.requested, (std::vector<std::string>{first, second, second + ".sig"}));
  // Every request carries exactly one header, asking caches not to serve a stored copy.
  for (const auto& lines : server.headers)
    EXPECT_EQ(lines, std::vector<std::string>{"Cache-Control: no-cache"});

  // A mirror with a stale feed is passed over like one that is down.
  server.answers[first] = {200, feedText(1, {{}})};
  server.answers[first + ".sig"] = {200, feedSignature(feedText(1, {{}}))};
  server.answers.erase(second + ".sig");
  EXPECT_EQ(check({first, second}), HVU_FAILED);
  EXPECT_THAT(error.message,
              MatchesRegex(withTimes(
                  "every feed URL failed: https://one\\.example/feed\\.json: feed serial 1 is "
                  "lower than serial 2, accepted here before \\(.*\\); "
                  "https://two\\.example/feed\\.json: GET https://two\\.example/feed\\.json\\.sig: "
                  "status 404")));
}

TEST_F(CheckTest, WritesOnlyTheSerialAndTheInstallIdentifier) {
  server.serve(kFeedUrl, feedText(4, {{}}));
  ASSERT_EQ(check(), HVU_OK) << error.message;
  std::set<std::string> found;
  // Lists every path under the data directory, to show that the check left no temporary or other
  // file behind.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path))
    found.insert(std::filesystem::relative(entry.path(), data.path).string());
  EXPECT_EQ(found,
            (std::set<std::string>{"updates", "updates/feed-state.json", "updates/install-id"}));
  EXPECT_EQ(modeOf(data.path + "/updates"), 0700u);
  EXPECT_EQ(modeOf(data.path + "/updates/feed-state.json"), 0600u);
  EXPECT_EQ(modeOf(data.path + "/updates/install-id"), 0600u);
  const std::string id = readFile(data.path + "/updates/install-id");
  EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
  // A second check reads the identifier back rather than making a new one.
  ASSERT_EQ(check(), HVU_OK) << error.message;
  EXPECT_EQ(readFile(data.path + "/updates/install-id"), id);
}

TEST_F(CheckTest, RefusesArgumentsNoCheckCouldServe) {
  struct row {
    const char* name;
    std::vector<std::string> urls;
    std::string installed;
    const char* os;
    std::string dataDirectory;
    const char* message;
  };
  // Not const, because each row's data directory is swapped into the fixture for the call and then
  // swapped back.
  row rows[] = {
      {"no feed URL", {}, "1.0.0", "14.0", data.path, "no feed URL"},
      {"plain http",
       {"http://updates.example/feed.json"},
       "1.0.0",
       "14.0",
       data.path,
       "feed URL http://updates.example/feed.json is not https"},
      {"relative data directory", {kFeedUrl}, "1.0.0", "14.0", "data", "invalid data directory"},
      {"installed version",
       {kFeedUrl},
       "1.2",
       "14.0",
       data.path,
       "installed version \"1.2\" is not MAJOR.MINOR.PATCH"},
      {"macOS version",
       {kFeedUrl},
       "1.0.0",
       "14.x",
       data.path,
       "macOS version \"14.x\" is not a version such as 13.4"},
  };
  for (row& r : rows) {
    SCOPED_TRACE(r.name);
    // For the relative-directory row, data.path becomes "data" for one call only. The swap back
    // restores the fixture's real directory.
    data.path.swap(r.dataDirectory);
    EXPECT_EQ(check(r.urls, r.installed, r.os), HVU_REFUSED);
    EXPECT_STREQ(error.message, r.message);
    data.path.swap(r.dataDirectory);
  }
  // No refused call created anything, not even the "updates" directory.
  EXPECT_TRUE(std::filesystem::is_empty(data.path));
}

TEST_F(CheckTest, TheRequestSetsTheLongestLifetime) {
  maxLifetimeDays = 2;
  // Issued 3600 s ago and expiring 2 * 86400 s from now, this lifetime is two days plus an hour,
  // over the two-day bound. The second feed, expiring 3600 s earlier, spans exactly two days and
  // passes.
  server.serve(kFeedUrl, feedText(7, {{}}, -3600, 2 * 86400));
  EXPECT_EQ(check(), HVU_FAILED);
  EXPECT_THAT(error.message,
              MatchesRegex(withTimes("feed lifetime from TIME to TIME is longer than 2 days")));
  EXPECT_EQ(state(), "");
  server.serve(kFeedUrl, feedText(7, {{}}, -3600, 2 * 86400 - 3600));
  EXPECT_EQ(check(), HVU_OK) << error.message;
}

// A mirror that serves an older feed than another mirror cannot keep a pulled release on
// offer, whichever order the mirrors are listed in.
TEST_F(CheckTest, TheFreshestFeedOfEveryMirrorWins) {
  const std::string older = "https://one.example/feed.json";
  const std::string newer = "https://two.example/feed.json";
  server.serve(older, feedText(2, {{}}));
  server.serve(newer, feedText(3, {{.pulled = true}}));
  // Both orders are tried, each on a fresh directory, so the result cannot come from whichever
  // mirror is listed first.
  for (const auto& urls : {std::vector<std::string>{older, newer}, {newer, older}}) {
    SCOPED_TRACE(urls[0]);
    TempDir fresh;
    data.path.swap(fresh.path);
    server.requested.clear();
    ASSERT_EQ(check(urls), HVU_OK) << error.message;
    EXPECT_EQ(offer.available, 0);
    EXPECT_STREQ(offer.reason, "1.2.0 pulled");
    EXPECT_EQ(offer.feed_serial, 3);
    EXPECT_THAT(state(), MatchesRegex("\\{\"serial\":3,.*"));
    // Four requests: both feeds and both signatures. The check reads every mirror rather than
    // stopping at the first believed one.
    EXPECT_EQ(server.requested.size(), 4u);
    data.path.swap(fresh.path);
  }

  // A newer feed that is not believed does not count; the believed one is used.
  server.answers[newer + ".sig"].body = feedSignature(feedText(2, {{}}));
  ASSERT_EQ(check({newer, older}), HVU_OK) << error.message;
  EXPECT_EQ(offer.available, 1);
  EXPECT_EQ(offer.feed_serial, 2);
  // Relative URLs resolve against the mirror that served the believed feed.
  EXPECT_STREQ(offer.manifest_url, "https://one.example/1.2.0/manifest.json");
}

// Every release's URLs are checked before the serial is kept; a URL fault keeps its own
// release from being offered and fails nothing else.
TEST_F(CheckTest, HoldsEveryReleaseToTheUrlRule) {
  const std::string image = "https://cdn.example/Holvirac-1.2.0.dmg";
  struct row {
    const char* name;
    std::vector<feedRelease> releases;
    std::string from, to;  // a change to the feed's text
    std::string offered;   // or "" with `reason`
    std::string reason;
    std::string notes = "https://updates.example/notes/1.2.0.html";
  };
  // A bad URL withholds only the release chosen. On the newest release it makes 1.1.0 the offer,
  // and on a beta release it changes nothing. In the long-URL row the message keeps the first 64
  // bytes of the URL (20 of prefix and 44 'a's), then "...". In the http-notes row the release is
  // still offered but its notes URL is empty.
  const row rows[] = {
      {"http image URL on the one release",
       {{}},
       image,
       "http://cdn.example/x.dmg",
       "",
       "1.2.0 has an unusable imageUrl: URL http://cdn.example/x.dmg is not https"},
      {"http image URL on the newest",
       {{.version = "1.1.0"}, {}},
       image,
       "http://cdn.example/x.dmg",
       "1.1.0",
       ""},
      {"http image URL on a release not chosen",
       {{.version = "1.3.0", .channel = "beta"}, {}},
       "https://cdn.example/Holvirac-1.3.0.dmg",
       "http://cdn.example/x.dmg",
       "1.2.0",
       ""},
      {"control byte in a manifest URL",
       {{}},
       "1.2.0/manifest.json",
       "1.2.0/mani\\u001bfest.json",
       "",
       "1.2.0 has an unusable manifestUrl: URL 1.2.0/mani\\x1bfest.json holds a byte not allowed "
       "in a URL"},
      {"file URL for the signature",
       {{}},
       "1.2.0/manifest.sig",
       "file:///etc/passwd",
       "",
       "1.2.0 has an unusable signatureUrl: URL file:///etc/passwd is not https"},
      {"image URL longer than an offer holds",
       {{}},
       image,
       "https://cdn.example/" + std::string(4100, 'a'),
       "",
       "1.2.0 has an unusable imageUrl: URL https://cdn.example/" + std::string(44, 'a') +
           "... is longer than 4095 bytes"},
      {"http notes URL", {{}}, "/notes/1.2.0.html", "http://notes.example/1.2.0", "1.2.0", "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir fresh;
    data.path.swap(fresh.path);
    // Rows that change a URL not in the default text build releases whose own URLs contain `from`.
    server.serve(kFeedUrl, replaced(feedText(5, r.releases), r.from, r.to));
    ASSERT_EQ(check(), HVU_OK) << error.message;
    EXPECT_EQ(offer.version, r.offered);
    EXPECT_EQ(offer.reason, r.reason);
    if (r.offered == "1.2.0") {
      EXPECT_EQ(offer.notes_url, r.notes);
    }
    // Serial 5 is kept in every row, even when a URL fault withholds the offer.
    EXPECT_THAT(state(), MatchesRegex("\\{\"serial\":5,.*"));
    data.path.swap(fresh.path);
  }
}

TEST_F(CheckTest, TheSignatureUrlGoesOnThePath) {
  const std::string url = "https://updates.example/feed.json?v=2";
  server.answers[url] = {200, feedText(1, {{}})};
  // ".sig" is added to the path before the query, not after it: "feed.json?v=2" becomes
  // "feed.json.sig?v=2".
  server.answers["https://updates.example/feed.json.sig?v=2"] = {200,
                                                                 feedSignature(feedText(1, {{}}))};
  ASSERT_EQ(check({url}), HVU_OK) << error.message;
  EXPECT_EQ(server.requested,
            (std::vector<std::string>{url, "https://updates.example/feed.json.sig?v=2"}));
}

TEST_F(CheckTest, StopsAtTheCancelFlagAndTheDeadline) {
  const std::string first = "https://one.example/feed.json";
  const std::string second = "https://two.example/feed.json";
  server.serve(first, feedText(1, {{}}));
  server.serve(second, feedText(1, {{}}));

  // A flag already set before the call stops the check before any request is made.
  volatile int flag = 1;
  cancel = &flag;
  EXPECT_EQ(check({first, second}), HVU_FAILED);
  EXPECT_STREQ(error.message, "check canceled");
  EXPECT_TRUE(server.requested.empty());

  // Set while the first mirror answers: the second is not asked.
  flag = 0;
  // The server's callback sets the flag while it is answering the first mirror. A release store is
  // used because the check reads the flag through a volatile pointer.
  server.onRequest = [&](const std::string&) { __atomic_store_n(&flag, 1, __ATOMIC_RELEASE); };
  EXPECT_EQ(check({first, second}), HVU_FAILED);
  EXPECT_STREQ(error.message, "check canceled");
  EXPECT_EQ(server.requested, std::vector<std::string>{first});
  // Cleared so that the deadline checks below are not cancelled.
  server.onRequest = nullptr;
  cancel = nullptr;

  // A feed that trickles in without end takes the whole deadline, and no more.
  deadlineMs = 300;
  // A trickled URL sends its body without ever finishing, so only the 300 ms deadline ends the
  // request. The failure keeps no serial.
  server.trickled.insert(first);
  EXPECT_EQ(check({first}), HVU_FAILED);
  EXPECT_STREQ(error.message, "GET https://one.example/feed.json: check deadline of 300 ms passed");
  EXPECT_EQ(state(), "");

  // With two mirrors it takes its share, and the second mirror is still asked.
  ASSERT_EQ(check({first, second}), HVU_OK) << error.message;
  EXPECT_STREQ(offer.manifest_url, "https://two.example/1.2.0/manifest.json");
}

// The install identifier guards nothing: a damaged one is replaced, not refused for ever.
TEST_F(CheckTest, ReplacesADamagedInstallIdentifier) {
  TempDir outside;
  // A file outside the data directory. A link to it must be replaced, never written through.
  writeFile(outside.path + "/file", "keep");
  struct row {
    const char* name;
    std::string content;  // or "->" and a link target, or "/" for an empty directory
  };
  const row rows[] = {
      {"trailing newline", std::string(32, 'a') + "\n"},
      {"empty", ""},
      {"upper case", std::string(32, 'A')},
      {"too long", std::string(100, 'a')},
      {"link to a file", "->" + outside.path + "/file"},
      {"empty directory", "/"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir fresh;
    data.path.swap(fresh.path);
    const std::string path = data.path + "/updates/install-id";
    std::filesystem::create_directories(data.path + "/updates");
    // Builds the damaged form named in the row: a link, an empty directory, or a file with the
    // given content.
    if (r.content.starts_with("->"))
      std::filesystem::create_symlink(r.content.substr(2), path);
    else if (r.content == "/")
      std::filesystem::create_directory(path);
    else
      writeFile(path, r.content, 0600);
    server.serve(kFeedUrl, feedText(1, {{}}));
    ASSERT_EQ(check(), HVU_OK) << error.message;
    EXPECT_THAT(readFile(path), MatchesRegex("[0-9a-f]{32}"));
    // symlink_status does not follow links, so a link left in place would fail this even if its
    // target were a valid identifier.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    const std::string id = readFile(path);
    ASSERT_EQ(check(), HVU_OK) << error.message;
    EXPECT_EQ(readFile(path), id);
    data.path.swap(fresh.path);
  }
  // The link target is untouched, so the identifier was written to a new file rather than through
  // the link.
  EXPECT_EQ(readFile(outside.path + "/file"), "keep");
}

TEST_F(CheckTest, RefusesALinkedDataDirectory) {
  TempDir parent;
  std::filesystem::create_directory(parent.path + "/real");
  std::filesystem::create_directory_symlink(parent.path + "/real", parent.path + "/link");
  server.serve(kFeedUrl, feedText(1, {{}}));
  data.path.swap(parent.path);
  // The data directory is given through a symbolic link to "real".
  data.path += "/link";
  const hvu_status status = check();
  // Removes the 5 characters of "/link" so that `parent` gets its own path back and its destructor
  // removes the right directory.
  data.path.resize(data.path.size() - 5);
  data.path.swap(parent.path);
  EXPECT_EQ(status, HVU_REFUSED);
  EXPECT_STREQ(error.message, "invalid data directory");
  // A refused directory gets nothing written behind the link, and no feed is fetched.
  EXPECT_TRUE(std::filesystem::is_empty(parent.path + "/real"));
  EXPECT_TRUE(server.requested.empty());
}

// The kept serial is written afresh: a name planted at its temporary's place is not written
// through, and the state stays private.
TEST_F(CheckTest, KeepsTheSerialWithoutWritingThroughALink) {
  TempDir outside;
  writeFile(outside.path + "/file", "keep", 0644);
  std::filesystem::create_directories(data.path + "/updates");
  // A hard link puts the outside file at the temporary name the state file is written through.
  // Writing into it would change the outside file's content.
  ASSERT_EQ(::link((outside.path + "/file").c_str(),
                   (data.path + "/updates/feed-state.json.next").c_str()),
            0);
  server.serve(kFeedUrl, feedText(1, {{}}));
  ASSERT_EQ(check(), HVU_OK) << error.message;
  EXPECT_EQ(readFile(outside.path + "/file"), "keep");
  // The outside file has mode 0644, so a state of 0600 also shows that the state file is a new
  // inode, not the planted one.
  EXPECT_EQ(modeOf(data.path + "/updates/feed-state.json"), 0600u);
  EXPECT_THAT(state(), MatchesRegex("\\{\"serial\":1,.*"));
}

// Another process holding the lock on the kept serial (hung, stopped, or hostile) cannot
// hold the check past its deadline.
TEST_F(CheckTest, WaitsForTheKeptSerialOnlyUntilTheDeadline) {
  std::filesystem::create_directories(data.path + "/updates");
  const std::string updates = data.path + "/updates";
  // The lock is flock on the updates directory itself, held here from another descriptor.
  const int held = ::open(updates.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Let go at last, so that a check that waits for ever ends this test all the same.
  std::atomic<bool> done{false};
  // Releases the lock after at most 200 x 50 ms (10 s), or sooner once `done` is set, so that a
  // check that never stops waiting still ends.
  std::thread holder([&] {
    for (int i = 0; i < 200 && !done.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(held);
  });
  server.serve(kFeedUrl, feedText(1, {{}}));
  deadlineMs = 500;
  const hvu_status status = check();
  done = true;
  holder.join();
  EXPECT_EQ(status, HVU_FAILED);
  // The check gives up at the 500 ms deadline, long before the holder lets go, and keeps nothing.
  EXPECT_EQ(std::string(error.message),
            "check deadline of 500 ms passed waiting for the lock on " + updates);
  EXPECT_EQ(state(), "");
}

// An application's own transport may pass a server's text on as it came: the check shows
// it escaped all the same, as the download does.
TEST_F(CheckTest, EscapesTheTextOfAnApplicationsTransport) {
  struct row {
    const char* name;
    const char* theirs;
    const char* message;
  };
  const row rows[] = {
      {"their own words", "reset by \x1b]0;owned\x07 peer\xff",
       "GET https://updates.example/holvirac/feed.json: reset by \\x1b]0;owned\\x07 "
       "peer\\xff"},
      {"a C1 control, valid UTF-8",
       "reset by \xc2\x9b"
       "2J peer",
       "GET https://updates.example/holvirac/feed.json: reset by \\xc2\\x9b2J peer"},
      {"a whole message", "GET https://updates.example/\x1b[2J: gone",
       "GET https://updates.example/\\x1b[2J: gone"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    hvu_transport failing{};
    // context is a non-const void pointer. The callback only reads the text through it.
    failing.context = const_cast<char*>(r.theirs);
    // A lambda with no captures converts to the plain function pointer the C transport needs. It
    // copies the row's text into the error, bounded by the size of the message array.
    failing.get = [](void* context, const hvu_http_request*, hvu_http_sink*, hvu_error* e) {
      std::snprintf(e->message, sizeof e->message, "%s", static_cast<const char*>(context));
      return HVU_FAILED;
    };
    const char* urls[] = {kFeedUrl};
    hvu_check_request request{};
    request.feed_urls = urls;
    request.feed_url_count = 1;
    request.channel = "stable";
    request.data_directory = data.path.c_str();
    request.installed_version = "1.0.0";
    request.transport = &failing;
    EXPECT_EQ(hvu_check(&request, &offer, &error), HVU_FAILED);
    // Bytes outside printable ASCII, including a valid two-byte C1 character, come back as \xNN.
    // The check adds "GET url: " in front, except when the transport's message already begins with
    // "GET ".
    EXPECT_STREQ(error.message, r.message);
  }
}

// A kept serial above the highest a feed may carry was kept by an older check (or planted):
// no feed could ever pass it, so it is replaced by the next feed believed.
TEST_F(CheckTest, ReplacesAKeptSerialNoFeedCouldPass) {
  std::filesystem::create_directories(data.path + "/updates");
  // The largest 64-bit signed serial is above 2^53 - 1, the highest a feed may carry, so serial 3
  // replaces it instead of being refused as lower.
  writeFile(data.path + "/updates/feed-state.json",
            "{\"serial\":9223372036854775807,\"sha256\":\"" + std::string(64, 'a') + "\"}", 0600);
  server.serve(kFeedUrl, feedText(3, {{}}));
  ASSERT_EQ(check(), HVU_OK) << error.message;
  EXPECT_THAT(state(), MatchesRegex("\\{\"serial\":3,.*"));
}

// The caller's channel comes back in the reason, and the CLI prints the reason: escaped.
TEST_F(CheckTest, ShowsTheChannelEscapedInTheReason) {
  server.serve(kFeedUrl, feedText(1, {{}}));
  const char* urls[] = {kFeedUrl};
  const hvu_transport transport = server.transport();
  hvu_check_request request{};
  request.feed_urls = urls;
  request.feed_url_count = 1;
  // A channel with control bytes, which no release is on. It comes back only in the reason,
  // escaped.
  request.channel = "be\x1b]0;owned\x07ta";
  request.data_directory = data.path.c_str();
  request.installed_version = "1.0.0";
  request.transport = &transport;
  ASSERT_EQ(hvu_check(&request, &offer, &error), HVU_OK) << error.message;
  EXPECT_STREQ(offer.reason, "no release newer than 1.0.0 on channel be\\x1b]0;owned\\x07ta");
}

TEST_F(CheckTest, NamesTheMissingArgument) {
  const char* urls[] = {kFeedUrl};
  struct row {
    const char* name;
    // Each row undoes one required field of an otherwise complete request. No transport is set, so
    // the refusal shown comes from checking the arguments.
    void (*clear)(hvu_check_request&);
    const char* message;
  };
  const row rows[] = {
      {"channel", [](hvu_check_request& r) { r.channel = nullptr; }, "missing argument: channel"},
      {"data directory", [](hvu_check_request& r) { r.data_directory = nullptr; },
       "missing argument: data_directory"},
      {"installed version", [](hvu_check_request& r) { r.installed_version = nullptr; },
       "missing argument: installed_version"},
      {"feed URLs", [](hvu_check_request& r) { r.feed_urls = nullptr; },
       "missing argument: feed_urls"},
      {"negative deadline", [](hvu_check_request& r) { r.deadline_ms = -1; },
       "deadline_ms must not be negative"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    hvu_check_request request{};
    request.feed_urls = urls;
    request.feed_url_count = 1;
    request.channel = "stable";
    request.data_directory = data.path.c_str();
    request.installed_version = "1.0.0";
    r.clear(request);
    EXPECT_EQ(hvu_check(&request, &offer, &error), HVU_REFUSED);
    EXPECT_STREQ(error.message, r.message);
  }
  // A null request is refused with its own message instead of being dereferenced.
  EXPECT_EQ(hvu_check(nullptr, &offer, &error), HVU_REFUSED);
  EXPECT_STREQ(error.message, "missing argument: request");
}

// Checks at once, each seeing another serial, take turns on the kept serial: each is
// believed or refused as lower, and the highest is what stays.
TEST(CheckConcurrency, ChecksAtOnceKeepTheHighestSerial) {
  if (bootstrap::kUpdateKeyPem !=
      readFile(std::string(BOOTSTRAP_TEST_SOURCE_DIR) + "/test-keys/update-test-public.pem"))
    GTEST_SKIP() << "built with another update key";
  // Eight threads, each with its own server serving serial i + 1. Five rounds vary the order in
  // which they reach the kept serial.
  constexpr int kChecks = 8;
  for (int round = 0; round < 5; ++round) {
    TempDir data;
    std::vector<memoryServer> servers(kChecks);
    for (int i = 0; i < kChecks; ++i) servers[i].serve(kFeedUrl, feedText(i + 1, {{}}));
    std::vector<std::string> outcomes(kChecks);
    std::vector<std::thread> threads;
    for (int i = 0; i < kChecks; ++i)
      threads.emplace_back([&, i] {
        const char* urls[] = {kFeedUrl};
        const hvu_transport transport = servers[i].transport();
        hvu_check_request request{};
        request.feed_urls = urls;
        request.feed_url_count = 1;
        request.channel = "stable";
        request.data_directory = data.path.c_str();
        request.installed_version = "1.0.0";
        request.os_version = "14.0";
        request.transport = &transport;
        hvu_offer offer;
        hvu_error error;
        outcomes[i] = hvu_check(&request, &offer, &error) == HVU_OK ? "" : error.message;
      });
    for (std::thread& t : threads) t.join();
    // Serial 8 is the highest, so its check always succeeds. Any other check either succeeds
    // before a higher serial is kept or is refused as lower.
    EXPECT_EQ(outcomes[kChecks - 1], "");
    for (const std::string& outcome : outcomes)
      EXPECT_THAT(outcome, MatchesRegex("|feed serial [0-9] is lower than serial [0-9],.*"));
    EXPECT_THAT(readFile(data.path + "/updates/feed-state.json"),
                MatchesRegex("\\{\"serial\":8,\"sha256\":\"[0-9a-f]{64}\"\\}"));
  }
}

// Instances that start at once agree on one identifier, and leave nothing else behind.
TEST(InstallIdentity, ThreadsMakingItAtOnceAgree) {
  // Twenty rounds of eight threads, each making the identifier at once on a fresh directory.
  for (int round = 0; round < 20; ++round) {
    TempDir data;
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (std::string& id : ids)
      threads.emplace_back([&data, &id] {
        auto made = client::installIdentity(data.path);
        // An error is stored as its message, so any failure shows up as a mismatch with ids[0].
        id = made ? *made : made.error().message;
      });
    for (std::thread& t : threads) t.join();
    EXPECT_THAT(ids[0], MatchesRegex("[0-9a-f]{32}"));
    for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data.path + "/updates"))
      names.insert(entry.path().filename().string());
    // Only the identifier remains, with no temporary file left by a thread that lost the race.
    EXPECT_EQ(names, std::set<std::string>{"install-id"});
  }
}

TEST(UtcTime, ReadsOnlyTheOneForm) {
  struct row {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // Only the exact form YYYY-MM-DDThh:mm:ssZ is read: uppercase T and Z, no fraction, offset or
  // sign. "2024-02-29T23:59:59Z" is a real leap day giving 1709251199, while "2023-02-29" has no
  // such day.
  const row rows[] = {
      {"2026-12-17T10:00:00Z", 1797501600},
      {"2024-02-29T23:59:59Z", 1709251199},
      {"1970-01-01T00:00:00Z", 0},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"2023-02-29T00:00:00Z", std::nullopt},  // no such day
      {"2026-12-17T24:00:00Z", std::nullopt},
      {"2026-12-17T10:60:00Z", std::nullopt},
      {"2026-12-17T10:00:60Z", std::nullopt},  // no leap seconds
      {"2026-12-17T10:00:00z", std::nullopt},
      {"2026-12-17 10:00:00Z", std::nullopt},
      {"2026-12-17T10:00:00+00:00", std::nullopt},
      {"2026-12-17T10:00:00.5Z", std::nullopt},
      {"+026-12-17T10:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(client::utcSeconds(r.text), r.seconds);
    if (r.seconds) {
      // Valid rows must format back to the same text, so the reader and writer agree in both
      // directions.
      EXPECT_EQ(client::utcText(*r.seconds), r.text);
    }
  }
}

TEST(FeedUrl, ResolvesAgainstTheFeedUrl) {
  struct row {
    const char* base;
    const char* reference;
    const char* resolved;  // or the error
  };
  // The base's query is dropped, and ".." above the root stops at the root. "//host" takes the
  // base's https scheme. A scheme in capitals is accepted and kept as written, while http, file, a
  // hostless "///" and an empty reference are refused.
  const row rows[] = {
      {"https://h.example/a/feed.json", "1.2.0/m.json", "https://h.example/a/1.2.0/m.json"},
      {"https://h.example/a/feed.json?x=1", "m.json", "https://h.example/a/m.json"},
      {"https://h.example/a/b/feed.json", "../m.json", "https://h.example/a/m.json"},
      {"https://h.example/a/feed.json", "../../../m.json", "https://h.example/m.json"},
      {"https://h.example/a/feed.json", "./x/./m.json", "https://h.example/a/x/m.json"},
      {"https://h.example/a/feed.json", "/m.json?v=2", "https://h.example/m.json?v=2"},
      {"https://h.example:8443/feed.json", "m.json", "https://h.example:8443/m.json"},
      {"https://h.example", "m.json", "https://h.example/m.json"},
      {"https://h.example/a/feed.json", "//cdn.example/m.json", "https://cdn.example/m.json"},
      {"https://h.example/a/feed.json", "///cdn.example/m.json",
       "URL ///cdn.example/m.json names no host"},
      {"https://h.example/a/feed.json", "//", "URL // names no host"},
      {"https://h.example/a/feed.json", "HTTPS://cdn.example/m.json", "HTTPS://cdn.example/m.json"},
      {"https://h.example/a/feed.json", "http://cdn.example/m.json",
       "URL http://cdn.example/m.json is not https"},
      {"https://h.example/a/feed.json", "file:///etc/passwd",
       "URL file:///etc/passwd is not https"},
      {"https://h.example/a/feed.json", "", "empty URL"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.base) + " + " + r.reference);
    auto resolved = client::resolvedUrl(r.base, r.reference);
    // The third column holds either the resolved URL or the error message, so a single comparison
    // covers both outcomes.
    EXPECT_EQ(resolved ? *resolved : resolved.error().message, r.resolved);
  }
}

}  // namespace
