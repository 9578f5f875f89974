// Feeds signed by a feed key that the release key delegates: the check through its C
// interface with feeds served from memory, and the publisher's two-key set-up against nginx.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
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

  void SetUp() override {
    if (bootstrap::kUpdateKeyPem != testPublicKeyPem())
      GTEST_SKIP() << "built with another update key";
  }

  // A feed of one release, with serial `serial`, signed by `signer` and carrying the
  // delegation `facts` signed by `delegator` (none when `delegator` is empty).
  std::string feed(std::int64_t serial, const std::string& signer,
                   const std::string& delegator = "", delegationFacts facts = {}) {
    std::string text = feedText(serial, {{}});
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
      {"feed signed by the release key directly", true, [&] { feed(8, releaseKey); }, ""},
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
    const std::string before = state();
    r.serve();
    const hvu_status status = check();
    if (r.message.empty()) {
      EXPECT_EQ(status, HVU_OK) << error.message;
      EXPECT_EQ(offer.available, 1);
      EXPECT_EQ(offer.feed_serial, 8);
    } else {
      EXPECT_EQ(status, HVU_FAILED);
      EXPECT_THAT(error.message, MatchesRegex(r.message));
      EXPECT_EQ(state(), before);
    }
    const std::string kept = r.delegationSerial.empty()
                                 ? "\\{\"serial\":[0-9]+,\"sha256\":\"[0-9a-f]{64}\"\\}|"
                                 : "\\{\"delegationSerial\":" + r.delegationSerial +
                                       ",\"delegationSha256\":\"[0-9a-f]{64}\",\"serial\":[0-9]+,"
                                       "\"sha256\":\"[0-9a-f]{64}\"\\}";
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
  server.serve(kFeedUrl, feedText(6, {{.pulled = true}}));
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

// The README's two-key set-up: keygen, delegate, feed with the feed key, check against nginx.
TEST(PublisherDelegation, TwoKeySetUp) {
  if (bootstrap::kUpdateKeyPem != testPublicKeyPem()) GTEST_SKIP() << "built with another key";
  TempDir data;
  const std::string name = std::filesystem::path(data.path).filename().string();
  const std::string root = documentRoot() + "/" + name;
  std::filesystem::create_directories(root);
  const std::string release = keyPath("update-test-private.pem");
  const std::string releases = root + "/releases.json";
  writeFile(releases,
            "{\"releases\":[{\"version\":\"1.2.0\",\"channel\":\"stable\",\"manifestUrl\":"
            "\"m.json\",\"signatureUrl\":\"m.sig\",\"imageUrl\":\"i.dmg\",\"imageBytes\":1000000,"
            "\"imageSha256\":\"" +
                std::string(64, 'a') + "\",\"rollout\":100}]}");
  const std::string feedPem = data.path + "/feed.pem", feedPublic = data.path + "/feed-public.pem";
  const std::string delegation = data.path + "/feed-key.json", feed = root + "/feed.json";

  auto made =
      installedTool("update-publisher", {"keygen", "--private", feedPem, "--public", feedPublic});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  auto delegated =
      installedTool("update-publisher", {"delegate", "--key", release, "--feed-key", feedPublic,
                                         "--days", "90", "--out", delegation});
  ASSERT_EQ(delegated.exitCode, 0) << delegated.err;
  EXPECT_EQ(delegated.out, delegation + ": delegation serial 1\n");
  EXPECT_EQ(readFile(delegation + ".sig").size(), 64u);
  auto signed_ = installedTool("update-publisher", {"feed", "--releases", releases, "--out", feed,
                                                    "--key", feedPem, "--delegation", delegation});
  ASSERT_EQ(signed_.exitCode, 0) << signed_.err;
  auto checked =
      installedTool("holvirac-update",
                    {"check", "--channel", "stable", "--data", data.path, "--installed", "1.0.0",
                     "--ca-file", caFile(), "--feed", baseUrl() + "/" + name + "/feed.json"});
  EXPECT_EQ(checked.exitCode, 0) << checked.err;
  EXPECT_THAT(checked.out, testing::HasSubstr("\"version\":\"1.2.0\""));

  const std::string shortDelegation = data.path + "/short.json";
  ASSERT_EQ(installedTool("update-publisher", {"delegate", "--key", release, "--feed-key",
                                               feedPublic, "--days", "5", "--out", shortDelegation})
                .exitCode,
            0);
  // The neutral point: under it, a signature anyone can make verifies for every feed.
  const std::string smallOrder = data.path + "/small-order.pem";
  writeFile(smallOrder,
            "-----BEGIN PUBLIC KEY-----\n"
            "MCowBQYDK2VwAyEAAQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
            "-----END PUBLIC KEY-----\n");
  struct row {
    const char* name;
    std::vector<std::string> arguments;
    std::string err;
  };
  const row rows[] = {
      {"a feed key of small order",
       {"delegate", "--key", release, "--feed-key", smallOrder, "--days", "9", "--out",
        data.path + "/small.json"},
       "update-publisher: " + smallOrder + ": the feed key is a key of small order\n"},
      {"a delegation longer than the cap",
       {"delegate", "--key", release, "--feed-key", feedPublic, "--days", "401", "--out",
        data.path + "/long.json"},
       "update-publisher: --days must be 1 to 400\n"},
      {"the release key delegated to itself",
       {"delegate", "--key", release, "--feed-key", keyPath("update-test-public.pem"), "--days",
        "9", "--out", data.path + "/self.json"},
       "update-publisher: " + keyPath("update-test-public.pem") +
           ": the feed key is the release key itself\n"},
      {"a feed signed by a key the delegation does not name",
       {"feed", "--releases", releases, "--out", data.path + "/other.json", "--key", release,
        "--delegation", delegation},
       "update-publisher: " + delegation + ": the delegation names another key than " + release +
           "\n"},
      {"a feed outliving its delegation",
       {"feed", "--releases", releases, "--out", data.path + "/late.json", "--key", feedPem,
        "--delegation", shortDelegation},
       ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto refused = installedTool("update-publisher", r.arguments);
    EXPECT_EQ(refused.exitCode, 1);
    if (!r.err.empty())
      EXPECT_EQ(refused.err, r.err);
    else
      EXPECT_THAT(refused.err,
                  MatchesRegex(withTimes("update-publisher: .*: the delegation ends at TIME, "
                                         "before this feed expires at TIME; make a new "
                                         "delegation\n")));
  }
  std::filesystem::remove_all(root);
}

}  // namespace
