// Feeds signed by a feed key that the release key delegates: the check through its C
// interface with feeds served from memory, and the publisher's two-key set-up against nginx.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "../verify/signing_support.h"
#include "build_config.h"
#include "feed_support.h"
#include "holvirac/update_fetch.h"
#include "https_server.h"
#include "test_support.h"

namespace {

using testing::MatchesRegex;
using namespace testing_support;

constexpr const char* kFeedUrl = "https://updates.example/holvirac/feed.json";
constexpr const char* kTime = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";

std::string withTimes(std::string pattern) {
  for (std::size_t at; (at = pattern.find("TIME")) != std::string::npos;)
    pattern.replace(at, 4, kTime);
  return pattern;
}

std::string keyPath(const char* name) {
  return std::string(BOOTSTRAP_TEST_SOURCE_DIR) + "/test-keys/" + name;
}

// The raw public key of a private key, as 64 lower-case hex digits.
std::string rawKeyHex(const std::string& privatePem) {
  bootstrap::bioPtr bio(BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())));
  bootstrap::pkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), raw, &size) != 1)
    throw std::runtime_error("cannot read the key");
  std::string hex;
  for (unsigned char byte : raw)
    hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
  return hex;
}

// The UTC text `offset` seconds after the test process started, so that one delegation
// written twice has the same bytes.
std::string utcAt(std::int64_t offset) {
  static const std::time_t start = std::time(nullptr);
  const std::time_t at = start + offset;
  std::tm parts{};
  gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

struct delegationFacts {
  std::int64_t serial = 4;
  std::string feedKey = {};  // raw hex; empty: the feed key
  std::int64_t notBefore = -3600;
  std::int64_t notAfter = 90 * 86400;
  std::string product = "com.holvirac.client";
};

std::string delegationJson(const delegationFacts& d) {
  return "{\"product\":\"" + d.product + "\",\"role\":\"feed-key\",\"feedKey\":\"" + d.feedKey +
         "\",\"delegationSerial\":" + std::to_string(d.serial) + ",\"notBefore\":\"" +
         utcAt(d.notBefore) + "\",\"notAfter\":\"" + utcAt(d.notAfter) + "\"}";
}

std::string hexOf(const std::string& bytes) {
  std::string hex;
  for (unsigned char byte : bytes)
    hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
  return hex;
}

// `feed` carrying the delegation `text` with its signature.
std::string carrying(const std::string& feed, const std::string& text,
                     const std::string& signature) {
  std::string escaped;
  for (char c : text) escaped += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  return "{\"delegation\":\"" + escaped + "\",\"delegationSignature\":\"" + hexOf(signature) +
         "\"," + feed.substr(1);
}

struct DelegationTest : ::testing::Test {
  TempDir data;
  memoryServer server;
  hvu_offer offer{};
  hvu_error error{};
  const std::string releaseKey = testPrivateKeyPem();
  const std::string feedKey = readFile(keyPath("rotation-test-private.pem"));
  const std::string otherKey = freshEd25519PrivatePem();
  const std::string secondFeedKey = freshEd25519PrivatePem();
  std::vector<feedRelease> releases = {{}};  // what feed() lists

  void SetUp() override {
    if (bootstrap::kUpdateKeyPem != testPublicKeyPem())
      GTEST_SKIP() << "built with another update key";
  }

  // A feed of one release, with serial `serial`, signed by `signer` and carrying the
  // delegation `facts` signed by `delegator` (none when `delegator` is empty).
  std::string feed(std::int64_t serial, const std::string& signer,
                   const std::string& delegator = "", delegationFacts facts = {}) {
    std::string text = feedText(serial, releases);
    if (!delegator.empty()) {
      if (facts.feedKey.empty()) facts.feedKey = rawKeyHex(feedKey);
      const std::string d = delegationJson(facts);
      text = carrying(text, d, ed25519Sign(delegator, d));
    }
    server.answers[kFeedUrl] = {200, text};
    server.answers[std::string(kFeedUrl) + ".sig"] = {200, ed25519Sign(signer, text)};
    return text;
  }

  hvu_status check(const std::vector<std::string>& urls = {kFeedUrl}) {
    std::vector<const char*> feeds;
    for (const std::string& url : urls) feeds.push_back(url.c_str());
    const hvu_transport transport = server.transport();
    hvu_check_request request{};
    request.feed_urls = feeds.data();
    request.feed_url_count = feeds.size();
    request.channel = "stable";
    request.data_directory = data.path.c_str();
    request.installed_version = "1.0.0";
    request.os_version = "14.0";
    request.transport = &transport;
    return hvu_check(&request, &offer, &error);
  }

  std::string state() {
    const std::string path = data.path + "/updates/feed-state.json";
    return exists(path) ? readFile(path) : "";
  }
};

TEST_F(DelegationTest, BelievesAFeedKeyOnlyThroughADelegationInForce) {
  struct row {
    const char* name;
    bool primed;  // a feed of serial 7 through the delegation of serial 4 accepted before
    std::function<void()> serve;
    std::string message;                 // a pattern; "" : believed
    std::string delegationSerial = "4";  // kept after the check
    std::int64_t serial = 8;             // of the feed believed
    // Feeds served and believed in turn before `serve`, after the primed one.
    std::vector<std::function<void()>> history = {};
    // A feed-state.json an older version of the library kept, written before `serve`.
    std::function<std::string()> older = {};
  };
  const std::int64_t kCap = 9007199254740991;
  const std::string second = rawKeyHex(secondFeedKey);
  // As an older version kept it after the second key's feed under delegation 2 and then the
  // release key's feed of serial 3, which carried no delegation.
  const auto olderState = [&] {
    return "{\"delegationSerial\":2,\"delegationSha256\":\"" +
           sha256Hex(delegationJson({.serial = 2, .feedKey = second})) +
           "\",\"serial\":3,\"sha256\":\"" + std::string(64, 'a') + "\"}";
  };
  const row rows[] = {
      {"good", false, [&] { feed(8, feedKey, releaseKey); }, ""},
      {"delegation signed by another key", false, [&] { feed(8, feedKey, otherKey); },
       "feed key delegation signature invalid", ""},
      {"delegation for another product", false,
       [&] { feed(8, feedKey, releaseKey, {.product = "com.example.other"}); },
       "feed key delegation is for \"com.example.other\", not \"com.holvirac.client\"", ""},
      {"not yet in force", false,
       [&] { feed(8, feedKey, releaseKey, {.notBefore = 3600, .notAfter = 86400}); },
       withTimes("feed key delegation not in force before TIME; this machine's clock reads TIME"),
       ""},
      {"expired", false,
       [&] { feed(8, feedKey, releaseKey, {.notBefore = -86400, .notAfter = -60}); },
       withTimes("feed key delegation expired at TIME \\(in force from TIME\\); this machine's "
                 "clock reads TIME"),
       ""},
      {"longer than the lifetime cap", false,
       [&] { feed(8, feedKey, releaseKey, {.notAfter = 401 * 86400}); },
       withTimes("feed key delegation lasts longer than 400 days \\(in force TIME to TIME\\)"), ""},
      {"lower serial", true, [&] { feed(8, feedKey, releaseKey, {.serial = 3}); },
       "feed key delegation serial 3 is lower than 4, accepted here before"},
      {"same serial, other bytes", true,
       [&] { feed(8, feedKey, releaseKey, {.notAfter = 80 * 86400}); },
       "feed key delegation serial 4 differs from the delegation of the same serial accepted "
       "here before"},
      {"higher serial", true, [&] { feed(8, feedKey, releaseKey, {.serial = 5}); }, "", "5"},
      {"feed signed by a key the delegation does not name", false,
       [&] { feed(8, otherKey, releaseKey); },
       "feed signed by a key that no delegation in force names", ""},
      // Every feed states the delegation it belongs to, the release key's too: one that
      // carries none comes before every delegation, so it cannot follow a delegated feed.
      {"feed signed by the release key, carrying no delegation", true, [&] { feed(8, releaseKey); },
       "feed carries no delegation; feeds of delegation 4 were accepted here before"},
      {"feed signed by the release key, carrying the delegation in force", true,
       [&] { feed(8, releaseKey, releaseKey); }, ""},
      {"feed signed by the release key, carrying a delegation without its signature", false,
       [&] {
         const std::string d = delegationJson({.feedKey = rawKeyHex(feedKey)});
         const std::string full = carrying(feedText(8, {{}}), d, ed25519Sign(releaseKey, d));
         const std::string text =
             std::regex_replace(full, std::regex("\"delegationSignature\":\"[0-9a-f]+\","), "");
         server.answers[kFeedUrl] = {200, text};
         server.answers[std::string(kFeedUrl) + ".sig"] = {200, ed25519Sign(releaseKey, text)};
       },
       "feed invalid: a delegation needs both delegation and delegationSignature", ""},
      {"feed signed by the release key, carrying a delegation signature of \"00\"", false,
       [&] {
         const std::string d = delegationJson({.feedKey = rawKeyHex(feedKey)});
         const std::string full = carrying(feedText(8, {{}}), d, ed25519Sign(releaseKey, d));
         const std::string text =
             std::regex_replace(full, std::regex("\"delegationSignature\":\"[0-9a-f]+\""),
                                "\"delegationSignature\":\"00\"");
         server.answers[kFeedUrl] = {200, text};
         server.answers[std::string(kFeedUrl) + ".sig"] = {200, ed25519Sign(releaseKey, text)};
       },
       "feed invalid: delegationSignature is not 128 lower-case hexadecimal digits", ""},
      {"feed signed by the release key, carrying a delegation another key signed", false,
       [&] { feed(8, releaseKey, otherKey); }, "feed key delegation signature invalid", ""},
      // A mirror replays an older feed of an older key under a newer delegation: the install
      // took the second key's feed (delegation 2), then the release key's feed that pulled a
      // release, issued after delegation 3 and the first key's feed of serial 2 under it.
      {"older feed of an older key under a newer delegation, after the release key's feed",
       false,
       [&] { feed(2, feedKey, releaseKey, {.serial = 3}); },
       "feed serial 2 is lower than serial 3, accepted here before .*",
       "3",
       8,
       {[&] { feed(1, secondFeedKey, releaseKey, {.serial = 2, .feedKey = second}); },
        [&] {
          releases = {{.pulled = true}};
          feed(3, releaseKey, releaseKey, {.serial = 3});
          releases = {{}};
        }}},
      // The same replay against the state an older version kept: it knew no delegation in
      // the release key's feed, so only the release key's feed starts a newer one afresh.
      {"older feed of an older key under a newer delegation, after an older version's state",
       false,
       [&] { feed(2, feedKey, releaseKey, {.serial = 3}); },
       "feed serial 2 is lower than serial 3, accepted here before .*",
       "2",
       8,
       {},
       olderState},
      {"feed key's next feed under a newer delegation, after an older version's state",
       false,
       [&] { feed(4, feedKey, releaseKey, {.serial = 3}); },
       "",
       "3",
       4,
       {},
       olderState},
      {"release key's feed under a newer delegation, after an older version's state",
       false,
       [&] { feed(1, releaseKey, releaseKey, {.serial = 3}); },
       "",
       "3",
       1,
       {},
       olderState},
      // A leaked feed key pushed the serial to its cap; the release key's new delegation
      // undoes it, through the new feed key or through its own feed.
      {"leaked key's cap undone by a new delegation and the new key's feed",
       false,
       [&] { feed(5, secondFeedKey, releaseKey, {.serial = 5, .feedKey = second}); },
       "",
       "5",
       5,
       {[&] { feed(kCap, feedKey, releaseKey); }}},
      {"leaked key's cap undone by the release key's feed under a new delegation",
       false,
       [&] { feed(5, releaseKey, releaseKey, {.serial = 5, .feedKey = second}); },
       "",
       "5",
       5,
       {[&] { feed(kCap, feedKey, releaseKey); }}},
      {"leaked key's feed under its own delegation after the new one",
       false,
       [&] { feed(kCap, feedKey, releaseKey); },
       "feed key delegation serial 4 is lower than 5, accepted here before",
       "5",
       8,
       {[&] { feed(kCap, feedKey, releaseKey); },
        [&] { feed(5, secondFeedKey, releaseKey, {.serial = 5, .feedKey = second}); }}},
      {"release key's older feed replayed after the new delegation",
       false,
       [&] { feed(6, releaseKey, releaseKey); },
       "feed key delegation serial 4 is lower than 5, accepted here before",
       "5",
       8,
       {[&] { feed(6, releaseKey, releaseKey); }, [&] { feed(kCap, feedKey, releaseKey); },
        [&] { feed(5, secondFeedKey, releaseKey, {.serial = 5, .feedKey = second}); }}},
      // With a key of small order, a signature anyone can make verifies for any feed.
      {"delegation naming a key of small order", false,
       [&] {
         feed(8, otherKey, releaseKey, {.feedKey = "01" + std::string(62, '0')});
         server.answers[std::string(kFeedUrl) + ".sig"] = {200, '\x01' + std::string(63, '\0')};
       },
       "feed key delegation invalid: feedKey is a key of small order", ""},
      {"feed key without a delegation", false, [&] { feed(8, feedKey); }, "feed signature invalid",
       ""},
      // A page that is no feed at all (a portal's, say): the signature is what failed.
      {"not JSON, signed by no key here", false,
       [&] {
         const std::string page = "<html>sign in to the network</html>";
         server.answers[kFeedUrl] = {200, page};
         server.answers[std::string(kFeedUrl) + ".sig"] = {200, ed25519Sign(otherKey, page)};
       },
       "feed signature invalid", ""},
      {"repeated member in the delegation", false,
       [&] {
         const std::string d = delegationJson({.feedKey = rawKeyHex(feedKey)});
         const std::string twice = d.substr(0, d.size() - 1) + ",\"delegationSerial\":9}";
         const std::string text =
             carrying(feedText(8, {{}}), twice, ed25519Sign(releaseKey, twice));
         server.answers[kFeedUrl] = {200, text};
         server.answers[std::string(kFeedUrl) + ".sig"] = {200, ed25519Sign(feedKey, text)};
       },
       "feed key delegation invalid: repeated member \"delegationSerial\"", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir fresh;
    data.path.swap(fresh.path);
    if (r.primed) {
      feed(7, feedKey, releaseKey);
      ASSERT_EQ(check(), HVU_OK) << error.message;
    }
    for (const auto& step : r.history) {
      step();
      ASSERT_EQ(check(), HVU_OK) << error.message;
    }
    if (r.older) {
      std::filesystem::create_directories(data.path + "/updates");
      writeFile(data.path + "/updates/feed-state.json", r.older(), 0600);
    }
    const std::string before = state();
    r.serve();
    const hvu_status status = check();
    if (r.message.empty()) {
      EXPECT_EQ(status, HVU_OK) << error.message;
      EXPECT_EQ(offer.available, 1);
      EXPECT_EQ(offer.feed_serial, r.serial);
    } else {
      EXPECT_EQ(status, HVU_FAILED);
      EXPECT_THAT(error.message, MatchesRegex(r.message));
      EXPECT_EQ(state(), before);
    }
    const std::string kept = r.delegationSerial.empty()
                                 ? "\\{\"serial\":[0-9]+,\"sha256\":\"[0-9a-f]{64}\"\\}|"
                                 : "\\{\"delegationSerial\":" + r.delegationSerial +
                                       ",\"delegationSha256\":\"[0-9a-f]{64}\"" +
                                       (r.older && !r.message.empty() ? "" : ",\"format\":2") +
                                       ",\"serial\":[0-9]+,\"sha256\":\"[0-9a-f]{64}\"\\}";
    EXPECT_THAT(state(), MatchesRegex(kept));
    data.path.swap(fresh.path);
  }
}

TEST_F(DelegationTest, ANewDelegationRevokesTheOldKey) {
  // The old feed key, under delegation 1, pushes the serial to its cap.
  const delegationFacts first = {.serial = 1, .feedKey = rawKeyHex(otherKey)};
  feed(9007199254740991, otherKey, releaseKey, first);
  ASSERT_EQ(check(), HVU_OK) << error.message;

  // Delegation 2 names a new feed key; its feed starts the serial afresh, and wins over the
  // old key's feed still served by another mirror.
  const std::string mirror = "https://mirror.example/holvirac/feed.json";
  server.answers[mirror] = server.answers[kFeedUrl];
  server.answers[mirror + ".sig"] = server.answers[std::string(kFeedUrl) + ".sig"];
  feed(3, feedKey, releaseKey, {.serial = 2});
  ASSERT_EQ(check({mirror, kFeedUrl}), HVU_OK) << error.message;
  EXPECT_EQ(offer.feed_serial, 3);

  // The old key's next feed, under its own delegation or the new one: refused.
  feed(4, otherKey, releaseKey, first);
  EXPECT_EQ(check(), HVU_FAILED);
  EXPECT_STREQ(error.message, "feed key delegation serial 1 is lower than 2, accepted here before");
  feed(4, otherKey, releaseKey, {.serial = 2});
  EXPECT_EQ(check(), HVU_FAILED);
  EXPECT_STREQ(error.message, "feed signed by a key that no delegation in force names");

  // Under the new delegation the serial rule holds again.
  feed(4, feedKey, releaseKey, {.serial = 2});
  EXPECT_EQ(check(), HVU_OK) << error.message;
  EXPECT_EQ(offer.feed_serial, 4);
  feed(3, feedKey, releaseKey, {.serial = 2});
  EXPECT_EQ(check(), HVU_FAILED);
  EXPECT_THAT(error.message, MatchesRegex("feed serial 3 is lower than serial 4, accepted here "
                                          "before .*"));
}

// A mirror that keeps serving an older feed of the feed key must not win over a newer feed
// that the release key signed itself: the release key's feed pulls a release, and the older
// one would keep it on offer.
TEST_F(DelegationTest, ANewerFeedOfTheReleaseKeyWinsOverAnOlderDelegatedOne) {
  feed(5, feedKey, releaseKey);
  ASSERT_EQ(check(), HVU_OK) << error.message;
  ASSERT_EQ(offer.available, 1);

  const std::string mirror = "https://mirror.example/holvirac/feed.json";
  server.answers[mirror] = server.answers[kFeedUrl];
  server.answers[mirror + ".sig"] = server.answers[std::string(kFeedUrl) + ".sig"];
  releases = {{.pulled = true}};
  feed(6, releaseKey, releaseKey);
  for (const auto& order :
       {std::vector<std::string>{kFeedUrl, mirror}, std::vector<std::string>{mirror, kFeedUrl}}) {
    SCOPED_TRACE(order[0]);
    ASSERT_EQ(check(order), HVU_OK) << error.message;
    EXPECT_EQ(offer.feed_serial, 6);
    EXPECT_EQ(offer.available, 0);
    EXPECT_STREQ(offer.reason, "1.2.0 pulled");
  }
}

processResult installedTool(const char* program, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), std::string(BOOTSTRAP_TEST_INSTALLED_BIN) + "/" + program);
  return runProgram(arguments);
}

// The publisher's two-key set-up against nginx, with the installed tools: a site, the
// release key, a feed key and its delegation.
struct PublisherDelegation : ::testing::Test {
  TempDir data;
  std::string name, root, releases, feedPem, feedPublic, delegation, feed;
  const std::string release = keyPath("update-test-private.pem");

  void SetUp() override {
    if (bootstrap::kUpdateKeyPem != testPublicKeyPem()) GTEST_SKIP() << "built with another key";
    name = std::filesystem::path(data.path).filename().string();
    root = documentRoot() + "/" + name;
    std::filesystem::create_directories(root);
    releases = root + "/releases.json";
    writeFile(releases,
              "{\"releases\":[{\"version\":\"1.2.0\",\"channel\":\"stable\",\"manifestUrl\":"
              "\"m.json\",\"signatureUrl\":\"m.sig\",\"imageUrl\":\"i.dmg\",\"imageBytes\":"
              "1000000,\"imageSha256\":\"" +
                  std::string(64, 'a') + "\",\"rollout\":100}]}");
    feedPem = data.path + "/feed.pem", feedPublic = data.path + "/feed-public.pem";
    delegation = data.path + "/feed-key.json", feed = root + "/feed.json";
    auto made = publisher({"keygen", "--private", feedPem, "--public", feedPublic});
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }
  void TearDown() override {
    if (!root.empty()) std::filesystem::remove_all(root);
  }

  processResult publisher(const std::vector<std::string>& arguments) {
    return installedTool("update-publisher", arguments);
  }
  // update-publisher succeeds, printing `out` when given.
  void publish(const std::vector<std::string>& arguments, const std::string& out = "") {
    auto done = publisher(arguments);
    ASSERT_EQ(done.exitCode, 0) << done.err;
    if (!out.empty()) {
      EXPECT_EQ(done.out, out);
    }
  }
  // What an install checking the site's feed says: its offer, or its refusal.
  processResult check() {
    return installedTool("holvirac-update", {"check", "--channel", "stable", "--data", data.path,
                                             "--installed", "1.0.0", "--ca-file", caFile(),
                                             "--feed", baseUrl() + "/" + name + "/feed.json"});
  }
  void believed() {
    auto checked = check();
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    EXPECT_THAT(checked.out, testing::HasSubstr("\"version\":\"1.2.0\""));
  }
  std::filesystem::perms mode(const std::string& path) {
    return std::filesystem::status(path).permissions();
  }
};

// The README's set-up: keygen, delegate, feed with the feed key, check; the release key's
// own feed between, renewal, and a feed key held elsewhere.
TEST_F(PublisherDelegation, TwoKeySetUp) {
  publish(
      {"delegate", "--key", release, "--feed-key", feedPublic, "--days", "90", "--out", delegation},
      delegation + ": delegation serial 1\n");
  EXPECT_EQ(readFile(delegation + ".sig").size(), 64u);
  // Served beside the feed (CI copies it), so with the served files' mode.
  publish(
      {"feed", "--releases", releases, "--out", feed, "--key", feedPem, "--delegation", delegation},
      feed + ": serial 1\n");
  EXPECT_EQ(mode(delegation), mode(delegation + ".sig"));
  EXPECT_EQ(mode(delegation), mode(feed));
  believed();

  // The release key's own feed carries the previous feed's delegation, so installs that
  // took the feed key's feed believe it.
  publish({"feed", "--releases", releases, "--out", feed, "--key", release}, feed + ": serial 2\n");
  EXPECT_THAT(readFile(feed), testing::HasSubstr("\"delegation\": "));
  believed();

  // Renewal: a delegation of one day serves feeds that end with it; the next one (serial 3)
  // replaces it.
  publish(
      {"delegate", "--key", release, "--feed-key", feedPublic, "--days", "1", "--out", delegation},
      delegation + ": delegation serial 2\n");
  publish(
      {"feed", "--releases", releases, "--out", feed, "--key", feedPem, "--delegation", delegation},
      feed + ": serial 3\n");
  believed();
  publish({"delegate", "--key", release, "--feed-key", feedPublic, "--days", "180", "--out",
           delegation},
          delegation + ": delegation serial 3\n");

  // A feed key held elsewhere: the feed written unsigned with its delegation, then signed.
  publish({"feed", "--releases", releases, "--out", feed, "--unsigned", "--delegation", delegation},
          feed + ": serial 4\n");
  publish({"sign", "--key", feedPem, "--file", feed, "--out", feed + ".sig"});
  believed();
}

// Nothing is written that an install of the release key would refuse.
TEST_F(PublisherDelegation, RefusesWhatInstallsWouldRefuse) {
  publish({"delegate", "--key", release, "--feed-key", feedPublic, "--days", "90", "--out",
           delegation});
  const std::string shortDelegation = data.path + "/short.json";
  publish({"delegate", "--key", release, "--feed-key", feedPublic, "--days", "5", "--out",
           shortDelegation});
  // A delegation signed by the feed key, not the release key.
  const std::string forged = data.path + "/forged.json";
  std::filesystem::copy_file(delegation, forged);
  publish({"sign", "--key", feedPem, "--file", forged, "--out", forged + ".sig"});
  // The previous feed carries delegation 2: delegation 1 comes before it.
  const std::string newer = data.path + "/newer.json", ahead = data.path + "/ahead.json";
  std::filesystem::copy_file(delegation, newer);
  std::filesystem::copy_file(delegation + ".sig", newer + ".sig");
  publish({"delegate", "--key", release, "--feed-key", feedPublic, "--days", "90", "--out", newer});
  publish(
      {"feed", "--releases", releases, "--out", ahead, "--key", feedPem, "--delegation", newer});
  // A feed of another product, carrying that product's delegation.
  const std::string otherProduct = data.path + "/other.json", otherFeed = data.path + "/o.json";
  publish({"delegate", "--key", release, "--feed-key", feedPublic, "--days", "9", "--out",
           otherProduct, "--product", "com.example.other"});
  publish({"feed", "--releases", releases, "--out", otherFeed, "--key", feedPem, "--delegation",
           otherProduct, "--product", "com.example.other"});
  const std::string secondPem = data.path + "/feed-2.pem";
  publish({"keygen", "--private", secondPem, "--public", data.path + "/feed-2-public.pem"});
  const auto publicPem = [&](const char* file, const char* base64) {
    writeFile(data.path + "/" + file, std::string("-----BEGIN PUBLIC KEY-----\n") + base64 +
                                          "\n-----END PUBLIC KEY-----\n");
    return data.path + "/" + file;
  };
  // The neutral point: under it, a signature anyone can make verifies for every feed.
  const std::string smallOrder =
      publicPem("small-order.pem", "MCowBQYDK2VwAyEAAQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  // y = 2 is on no point of the curve: under it no signature verifies.
  const std::string noPoint =
      publicPem("no-point.pem", "MCowBQYDK2VwAyEAAgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  const std::string out = data.path + "/out.json";
  struct row {
    const char* name;
    std::vector<std::string> arguments;
    std::string err;  // a pattern
  };
  const row rows[] = {
      {"a feed key's feed without a delegation",
       {"feed", "--releases", releases, "--out", out, "--key", secondPem},
       secondPem + ": not the release key that installs hold; a feed key signs only with "
                   "--delegation"},
      {"a delegation signed by a feed key",
       {"delegate", "--key", feedPem, "--feed-key", data.path + "/feed-2-public.pem", "--days", "9",
        "--out", out},
       feedPem + ": not the release key that installs hold"},
      {"a feed carrying a delegation the release key did not sign",
       {"feed", "--releases", releases, "--out", out, "--key", feedPem, "--delegation", forged},
       forged + ": feed key delegation signature invalid: " + forged +
           ".sig is no signature of the release key that installs hold"},
      {"the same, unsigned",
       {"feed", "--releases", releases, "--out", out, "--unsigned", "--delegation", forged},
       forged + ": feed key delegation signature invalid: " + forged +
           ".sig is no signature of the release key that installs hold"},
      {"a delegation older than the previous feed's",
       {"feed", "--releases", releases, "--out", out, "--previous", ahead, "--key", feedPem,
        "--delegation", delegation},
       delegation + ": delegation serial 1 is lower than 2, that of the previous feed; installs "
                    "that took it would refuse this feed"},
      {"a feed key that is no curve point",
       {"delegate", "--key", release, "--feed-key", noPoint, "--days", "9", "--out", out},
       noPoint + ": the feed key is no valid Ed25519 point"},
      {"a feed key of small order",
       {"delegate", "--key", release, "--feed-key", smallOrder, "--days", "9", "--out", out},
       smallOrder + ": the feed key is a key of small order"},
      {"a delegation longer than the cap",
       {"delegate", "--key", release, "--feed-key", feedPublic, "--days", "401", "--out", out},
       "--days must be 1 to 400"},
      {"the release key delegated to itself",
       {"delegate", "--key", release, "--feed-key", keyPath("update-test-public.pem"), "--days",
        "9", "--out", out},
       keyPath("update-test-public.pem") + ": the feed key is the release key itself"},
      {"a feed signed by a key the delegation does not name",
       {"feed", "--releases", releases, "--out", out, "--key", secondPem, "--delegation",
        delegation},
       delegation + ": the delegation names another key than " + secondPem},
      // After a rotation of the release key, the previous feed's delegation is the old key's:
      // installs of the new one refuse it whichever key then signs the feed.
      {"unsigned, carrying on a delegation of another release key",
       {"feed", "--releases", releases, "--out", out, "--previous", ahead, "--unsigned",
        "--release-key", data.path + "/feed-2-public.pem"},
       ahead + ": feed key delegation signature invalid: the delegation it carries is no "
               "delegation of the release key that installs hold; give --delegation"},
      {"carrying on another product's delegation",
       {"feed", "--releases", releases, "--out", out, "--previous", otherFeed, "--unsigned"},
       otherFeed + ": the delegation it carries is for \"com.example.other\", not "
                   "\"com.holvirac.client\"; give --delegation"},
      {"a feed asked to outlive its delegation",
       {"feed", "--releases", releases, "--out", out, "--key", feedPem, "--delegation",
        shortDelegation, "--days", "7"},
       shortDelegation + ": the delegation ends at TIME, before this feed expires at TIME; make "
                         "a new delegation"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto refused = publisher(r.arguments);
    EXPECT_EQ(refused.exitCode, 1);
    std::string pattern = withTimes(r.err);
    for (const char* special : {"(", ")", "."})
      for (std::size_t at = 0; (at = pattern.find(special, at)) != std::string::npos; at += 2)
        pattern.insert(at, "\\");
    EXPECT_THAT(refused.err, MatchesRegex("update-publisher: " + pattern + "\n"));
    EXPECT_FALSE(exists(out));
    EXPECT_FALSE(exists(out + ".sig"));
  }
}

}  // namespace
