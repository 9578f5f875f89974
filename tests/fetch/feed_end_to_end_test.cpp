// The publisher's feed commands and holvirac-update, installed, against files and nginx.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../verify/signing_support.h"
#include "build_config.h"
#include "https_server.h"
#include "test_support.h"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using namespace testing_support;

// Runs the installed update-publisher and holvirac-update programs as child processes and checks
// their exit codes, standard output and error text against files in temporary directories and
// against an HTTPS server. releaseSetup builds one publisher release directory (image, manifest,
// manifest signature) through the publisher's own manifest and sign commands, and writeReleases
// rewrites the releases file that the feed command reads. The feed command turns that into a feed
// and its signature, which check-feed reads locally and the CheckEndToEnd fixture serves from the
// server's document root to holvirac-update check. Exit codes seen here are 0 for an offer, 3 for
// no update, 1 for a refusal and 2 for a usage error. kTime matches a UTC timestamp to the second,
// as printed for a feed's issue and expiry times.
constexpr const char* kTime = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";

// Programs are run from the install directory named by the build configuration, so these tests
// need an install step before they run.
std::string installed(const char* program) {
  return std::string(BOOTSTRAP_TEST_INSTALLED_BIN) + "/" + program;
}

// The vector is taken by value, so prepending the program path leaves the caller's argument list
// unchanged; the same holds for updater below.
processResult publisher(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), installed("update-publisher"));
  return runProgram(arguments);
}

processResult updater(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), installed("holvirac-update"));
  return runProgram(arguments);
}

// This private key and the public key below must be a pair; CheckEndToEnd skips its tests when the
// updater was built with a different public key.
std::string testPrivateKeyPath() {
  return std::string(BOOTSTRAP_TEST_SOURCE_DIR) + "/test-keys/update-test-private.pem";
}

std::string testPublicKeyPath() {
  return std::string(BOOTSTRAP_TEST_SOURCE_DIR) + "/test-keys/update-test-public.pem";
}

// A publisher's release directory: an image of 1000000 bytes, its signed manifest, and a
// releases file naming it with the given rollout and flags.
struct releaseSetup {
  std::string directory;
  std::string image;
  std::string releases;

  // The constructor uses EXPECT rather than ASSERT, so a failed manifest or sign step is reported
  // but construction still finishes. The manifest must be written before sign runs, since sign
  // reads it.
  explicit releaseSetup(const std::string& dir) : directory(dir) {
    std::filesystem::create_directories(dir + "/1.2.0");
    // 1000000 bytes is the lowest image size the publisher accepts, as the "no image facts" case
    // below shows with its range of 1000000 to 500000000.
    image.assign(1000000, '\0');
    // Fills the image with a repeating, non-constant pattern; for example byte 40 gets 40 * 7 %
    // 251 = 29.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 % 251);
    writeFile(dir + "/1.2.0/Holvirac-1.2.0-macOS-x64.dmg", image);
    auto made = publisher({"manifest", "--version", "1.2.0", "--out", dir + "/1.2.0/manifest.json",
                           "--image", "x64=" + dir + "/1.2.0/Holvirac-1.2.0-macOS-x64.dmg"});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    auto signed_ = publisher({"sign", "--key", testPrivateKeyPath(), "--manifest",
                              dir + "/1.2.0/manifest.json", "--out", dir + "/1.2.0/manifest.sig"});
    EXPECT_EQ(signed_.exitCode, 0) << signed_.err;
  }

  // Records the releases path and writes a single stable-channel release for 1.2.0 with relative
  // URLs. The flags text is appended after a comma, so it must be one or more JSON members; an
  // empty string would leave a dangling comma.
  void writeReleases(const std::string& flags) {
    releases = directory + "/releases.json";
    writeFile(releases,
              "{\"releases\":[{\"version\":\"1.2.0\",\"channel\":\"stable\",\"minimumOs\":\"13.0\","
              "\"manifestUrl\":\"1.2.0/manifest.json\",\"signatureUrl\":\"1.2.0/manifest.sig\","
              "\"imageUrl\":\"1.2.0/Holvirac-1.2.0-macOS-x64.dmg\",\"manifestFile\":\"1.2.0/"
              "manifest.json\",\"notesUrl\":\"https://holvirac.example/notes/1.2.0\"," +
                  flags + "}]}");
  }

  // Hashes the in-memory copy, which matches the image file because the constructor wrote these
  // same bytes.
  std::string sha256() const { return sha256Hex(image); }
};

// The feed is rewritten at the same path throughout, so each run of the feed command reads the
// previous feed's serial and adds one.
TEST(PublisherFeed, SerialGrowsAndAHaltedReleaseIsOfferedNoMore) {
  TempDir dir;
  releaseSetup release(dir.path);
  release.writeReleases("\"rollout\":100");
  const std::string feed = dir.path + "/feed.json";
  // Passing --install-id and --os lets check-feed decide the offer with no further input, whatever
  // the rollout.
  const std::vector<std::string> checkFeed = {"check-feed",
                                              "--feed",
                                              feed,
                                              "--channel",
                                              "stable",
                                              "--installed",
                                              "1.0.0",
                                              "--os",
                                              "14.0",
                                              "--install-id",
                                              std::string(32, 'f'),
                                              "--url",
                                              "https://updates.example/holvirac/feed.json"};

  // The first feed at a path gets serial 1, and its signature goes to the same name with ".sig"
  // appended.
  auto first = publisher(
      {"feed", "--releases", release.releases, "--out", feed, "--key", testPrivateKeyPath()});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, feed + ": serial 1\n");
  // 64 bytes is the size of a raw Ed25519 signature.
  EXPECT_EQ(readFile(feed + ".sig").size(), 64u);
  EXPECT_THAT(readFile(feed), HasSubstr("\"imageSha256\": \"" + release.sha256() + "\""));
  EXPECT_THAT(readFile(feed), HasSubstr("\"imageBytes\": 1000000,"));

  auto offered = publisher(checkFeed);
  EXPECT_EQ(offered.exitCode, 0) << offered.err;
  // The output is a header line with the serial and both times, then the offer as one JSON line.
  EXPECT_THAT(offered.out, MatchesRegex(std::string("feed serial 1, issued ") + kTime +
                                        ", expires " + kTime + "\n\\{.*\\}\n"));
  // The expected offer, on its own line.
  EXPECT_THAT(
      offered.out,
      HasSubstr("{\"critical\":false,\"imageBytes\":1000000,\"imageSha256\":\"" + release.sha256() +
                "\",\"imageUrl\":\"https://updates.example/holvirac/1.2.0/"
                "Holvirac-1.2.0-macOS-x64.dmg\",\"manifestUrl\":\"https://"
                "updates.example/holvirac/1.2.0/manifest.json\",\"notesUrl\":\"https://"
                "holvirac.example/notes/1.2.0\",\"signatureUrl\":\"https://"
                "updates.example/holvirac/1.2.0/manifest.sig\",\"version\":\"1.2.0\"}\n"));

  // Each row rewrites the releases file with new flags; serials 2, 3 and 4 follow from the feed
  // rewritten once per row after serial 1.
  struct row {
    const char* name;
    const char* flags;
    int serial;
    const char* reason;
  };
  const row rows[] = {
      {"rollout 0", "\"rollout\":0", 2, "1.2.0 rollout halted"},
      {"pulled", "\"rollout\":100,\"pulled\":true", 3, "1.2.0 pulled"},
      {"critical and rollout 0", "\"rollout\":0,\"critical\":true", 4, "1.2.0 rollout halted"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    release.writeReleases(r.flags);
    auto rewritten = publisher(
        {"feed", "--releases", release.releases, "--out", feed, "--key", testPrivateKeyPath()});
    ASSERT_EQ(rewritten.exitCode, 0) << rewritten.err;
    EXPECT_EQ(rewritten.out, feed + ": serial " + std::to_string(r.serial) + "\n");
    auto halted = publisher(checkFeed);
    // Exit 3 means no update; the third row shows that marking the release critical does not
    // override a rollout of 0.
    EXPECT_EQ(halted.exitCode, 3) << halted.err;
    EXPECT_THAT(halted.out, HasSubstr(std::string("\nno update: ") + r.reason + "\n"));
  }
}

// Each row writes a releases file that the feed command must refuse with exit 1, or exit 2 for the
// usage error, and no feed file may be left behind.
TEST(PublisherFeed, RefusesWhatTheCheckWouldRefuse) {
  TempDir dir;
  releaseSetup release(dir.path);
  const std::string feed = dir.path + "/feed.json";
  struct row {
    const char* name;
    std::string releases;  // the text of releases.json
    bool signing;          // --key given
    std::string message;
  };
  const std::string manifest = dir.path + "/1.2.0/manifest.json";
  // Builds one release object with placeholder URLs, followed by the given members.
  const auto item = [](const std::string& members) {
    return "{\"channel\":\"stable\",\"manifestUrl\":\"m\",\"signatureUrl\":\"s\","
           "\"imageUrl\":\"i\"," +
           members + "}";
  };
  const auto list = [](const std::string& items) { return "{\"releases\":[" + items + "]}"; };
  // A valid release, used twice in one list to trigger the duplicate check.
  const std::string good =
      item("\"version\":\"1.2.0\",\"manifestFile\":\"1.2.0/manifest.json\",\"rollout\":5");
  // A channel of a control byte and a terminal's escape sequence, as JSON escapes.
  const std::string oddChannel = [&] {
    std::string text = item("\"version\":\"1.2.0\",\"manifestFile\":\"1.2.0/manifest.json\"");
    // Replaces the six characters of "stable" with the escaped channel text; the expected message
    // shows the publisher printing these bytes as \x escapes.
    return text.replace(text.find("stable"), 6, "st\\u001b]0;owned\\u0007able");
  }();
  // A patch the releases file names by its file.
  writeFile(dir.path + "/p.zst", std::string(1000, 'p'));
  // Builds a release list with one delta from 1.1.0 naming p.zst, plus the given delta members.
  const auto patched = [&](const std::string& delta) {
    return list(
        item("\"version\":\"1.2.0\",\"manifestFile\":\"1.2.0/manifest.json\","
             "\"deltas\":[{\"from\":\"1.1.0\",\"url\":\"p.zst\"," +
             delta + "}]"));
  };
  // "no image facts" has neither manifestFile nor imageBytes, so the size checked is 0. The hash
  // in "digest that differs" is 64 zeros, which cannot match the image's digest.
  const row rows[] = {
      {"rollout above 100",
       list(item("\"version\":\"1.2.0\",\"manifestFile\":\"1.2.0/manifest.json\","
                 "\"rollout\":101")),
       true, "update-publisher: release 1.2.0: rollout 101 is outside 0 to 100\n"},
      {"manifest of another version",
       list(item("\"version\":\"1.3.0\",\"manifestFile\":\"1.2.0/manifest.json\"")), true,
       "update-publisher: release 1.3.0: " + manifest + " is the manifest of version 1.2.0\n"},
      {"digest that differs from the manifest",
       list(item("\"version\":\"1.2.0\",\"manifestFile\":\"1.2.0/manifest.json\","
                 "\"imageSha256\":\"" +
                 std::string(64, '0') + "\"")),
       true,
       "update-publisher: release 1.2.0: imageBytes and imageSha256 differ from " + manifest +
           "\n"},
      {"no image facts", list(item("\"version\":\"1.2.0\"")), true,
       "update-publisher: release 1.2.0: imageBytes 0 is outside 1000000 to 500000000\n"},
      {"version twice on a channel", list(good + "," + good), true,
       "update-publisher: release 1.2.0 listed twice on channel stable\n"},
      {"escape sequence in a channel", list(oddChannel + "," + oddChannel), true,
       "update-publisher: release 1.2.0 listed twice on channel st\\x1b]0;owned\\x07able\n"},
      {"http image URL",
       list("{\"channel\":\"stable\",\"manifestUrl\":\"m\",\"signatureUrl\":\"s\","
            "\"imageUrl\":\"http://cdn.example/i.dmg\",\"version\":\"1.2.0\","
            "\"manifestFile\":\"1.2.0/manifest.json\"}"),
       true,
       "update-publisher: release 1.2.0: imageUrl: URL http://cdn.example/i.dmg is not https\n"},
      {"http notes URL",
       list(item("\"version\":\"1.2.0\",\"manifestFile\":\"1.2.0/manifest.json\","
                 "\"notesUrl\":\"http://notes.example/\"")),
       true, "update-publisher: release 1.2.0: notesUrl: URL http://notes.example/ is not https\n"},
      {"repeated member", list(item("\"version\":\"1.2.0\",\"rollout\":5,\"rollout\":6")), true,
       "update-publisher: " + dir.path + "/releases.json: repeated member \"rollout\"\n"},
      // A name the feed does not know was meant as one it does: not signed as though absent.
      {"release member in another case",
       list(item("\"version\":\"1.2.0\",\"manifestFile\":\"1.2.0/manifest.json\","
                 "\"Pulled\":true")),
       true,
       "update-publisher: " + dir.path + "/releases.json: release 1: unknown member \"Pulled\"\n"},
      {"releases under a name that folds to it", "{\"relea\u017fes\":[" + good + "]}", true,
       "update-publisher: " + dir.path + "/releases.json: unknown member \"relea\u017fes\"\n"},
      {"patch member in another case", patched("\"file\":\"p.zst\",\"Bytes\":1000"), true,
       "update-publisher: " + dir.path +
           "/releases.json: release 1.2.0: delta 1: unknown member \"Bytes\"\n"},
      {"patch file missing", patched("\"file\":\"none.zst\""), true,
       "update-publisher: " + dir.path + "/releases.json: release 1.2.0: delta 1: open " +
           dir.path + "/none.zst: no such file or directory\n"},
      {"patch size differs from its file", patched("\"file\":\"p.zst\",\"bytes\":999"), true,
       "update-publisher: " + dir.path +
           "/releases.json: release 1.2.0: delta 1: bytes and sha256 differ from " + dir.path +
           "/p.zst\n"},
      {"no releases at all", "{}", true,
       "update-publisher: " + dir.path + "/releases.json: no member \"releases\"\n"},
      {"neither key nor --unsigned", list(good), false,
       "update-publisher: give one of --key and --unsigned\n"
       "Run 'update-publisher feed --help' for usage.\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    writeFile(dir.path + "/releases.json", r.releases);
    std::vector<std::string> arguments = {"feed", "--releases", dir.path + "/releases.json",
                                          "--out", feed};
    // Only the last row omits --key; it passes neither --key nor --unsigned, which is why its
    // expected exit code is 2.
    if (r.signing) arguments.insert(arguments.end(), {"--key", testPrivateKeyPath()});
    auto result = publisher(arguments);
    EXPECT_EQ(result.exitCode, r.signing ? 1 : 2);
    EXPECT_EQ(result.err, r.message);
    // A refused run must not leave a feed, not even a partial one.
    EXPECT_FALSE(exists(feed));
  }
}

// check-feed asks for the install identifier only when the answer depends on it.
TEST(PublisherFeed, InstallIdIsNeededOnlyWhenTheRolloutDependsOnIt) {
  TempDir dir;
  releaseSetup release(dir.path);
  const std::string feed = dir.path + "/feed.json";
  struct row {
    const char* name;
    const char* flags;
    int exitCode;
    std::string out;
    std::string err;
  };
  // The "one in twenty" row expects exit 1 with an empty stdout, so check-feed prints nothing
  // before refusing.
  const row rows[] = {
      {"every install", "\"rollout\":100", 0, "\"version\":\"1.2.0\"}\n", ""},
      {"halted", "\"rollout\":0", 3, "no update: 1.2.0 rollout halted\n", ""},
      {"critical", "\"rollout\":5,\"critical\":true", 0, "\"version\":\"1.2.0\"}\n", ""},
      {"one in twenty", "\"rollout\":5", 1, "",
       "update-publisher: release 1.2.0 is rolled out to 5 % of installs: give --install-id to "
       "see whether this one is among them\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    release.writeReleases(r.flags);
    ASSERT_EQ(publisher({"feed", "--releases", release.releases, "--out", feed, "--key",
                         testPrivateKeyPath()})
                  .exitCode,
              0);
    // Neither --install-id nor --os is passed, so the answer can depend only on the release flags.
    auto checked =
        publisher({"check-feed", "--feed", feed, "--channel", "stable", "--installed", "1.0.0"});
    EXPECT_EQ(checked.exitCode, r.exitCode);
    // ends_with skips the header line, which carries times that change from run to run.
    EXPECT_TRUE(checked.out.ends_with(r.out)) << checked.out;
    EXPECT_EQ(checked.err, r.err);
  }
}

// The publisher signs nothing an install would refuse: a lifetime over the cap, a serial
// past 2^53 - 1.
TEST(PublisherFeed, KeepsLifetimeAndSerialWithinWhatAnInstallAccepts) {
  // --unsigned is used because this test checks limits, not signatures.
  TempDir dir;
  releaseSetup release(dir.path);
  release.writeReleases("\"rollout\":100");
  const std::string feed = dir.path + "/feed.json";
  const std::vector<std::string> write = {"feed",  "--releases", release.releases,
                                          "--out", feed,         "--unsigned"};
  auto longLived = write;
  // 32 days is one more than the 31-day cap, so the feed must not be written.
  longLived.insert(longLived.end(), {"--days", "32"});
  auto refused = publisher(longLived);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err,
            "update-publisher: --days must be 1 to 31, the longest lifetime an install accepts\n");
  EXPECT_FALSE(exists(feed));

  // Writes a previous feed with the given serial as literal JSON text and runs the feed command
  // with --previous; the new serial is one more than the previous one.
  const auto previous = [&](const char* serial) {
    writeFile(dir.path + "/previous.json",
              std::string("{\"product\":\"com.holvirac.client\",\"serial\":") + serial +
                  ",\"issuedAt\":\"2026-12-17T10:00:00Z\",\"expiresAt\":\"2026-12-18T10:00:00Z\","
                  "\"releases\":[]}");
    auto arguments = write;
    arguments.insert(arguments.end(), {"--previous", dir.path + "/previous.json"});
    return publisher(arguments);
  };
  // 9007199254740990 + 1 = 9007199254740991, exactly the highest serial allowed, so this is
  // accepted.
  auto last = previous("9007199254740990");
  EXPECT_EQ(last.exitCode, 0) << last.err;
  EXPECT_EQ(last.out, feed + ": serial 9007199254740991\n");
  // Starting from 9007199254740991, adding one would go past the cap, so the command is refused
  // with exit 1.
  auto past = previous("9007199254740991");
  EXPECT_EQ(past.exitCode, 1);
  EXPECT_EQ(past.err,
            "update-publisher: the serial would exceed 9007199254740991, the highest an install "
            "accepts\n");
}

// A hard link planted at the name of the feed's or its signature's temporary is not written
// through: the file it also names, outside, keeps its bytes.
TEST(PublisherFeed, WritesNothingThroughALinkPlantedAtATemporary) {
  // The linked-to files live in a separate temporary directory, so anything written through a
  // planted link would show up outside the release directory.
  TempDir dir, outside;
  releaseSetup release(dir.path);
  release.writeReleases("\"rollout\":100");
  const std::string feed = dir.path + "/feed.json";
  // The two temporaries are the feed path with ".next" appended and the feed path with ".sig.next"
  // appended. On the second pass a feed already exists, so that pass also covers rewriting an
  // existing feed.
  for (const char* temporary : {".next", ".sig.next"}) {
    SCOPED_TRACE(temporary);
    const std::string kept = outside.path + "/kept" + temporary;
    writeFile(kept, "keep");
    // link fails if the target name already exists; the unlink at the end of each pass clears it,
    // so both passes can plant their link.
    ASSERT_EQ(::link(kept.c_str(), (feed + temporary).c_str()), 0);
    auto written = publisher(
        {"feed", "--releases", release.releases, "--out", feed, "--key", testPrivateKeyPath()});
    // The temporary is made afresh: the planted name goes, and the feed is written.
    EXPECT_EQ(written.exitCode, 0) << written.err;
    EXPECT_EQ(written.err, "");
    // The outside file keeps its bytes only if the publisher replaced the name rather than opening
    // the existing link and writing through it.
    EXPECT_EQ(readFile(kept), "keep");
    ::unlink((feed + temporary).c_str());
  }
}

// An unsigned feed gets no .sig file; sign --file then signs the feed as an ordinary file, and
// check-feed takes that detached signature and a public key.
TEST(PublisherFeed, SignsAnyFileAndChecksWithAGivenKey) {
  TempDir dir;
  releaseSetup release(dir.path);
  release.writeReleases("\"rollout\":100");
  const std::string feed = dir.path + "/feed.json";
  auto written = publisher(
      {"feed", "--releases", release.releases, "--out", feed, "--unsigned", "--days", "1"});
  ASSERT_EQ(written.exitCode, 0) << written.err;
  EXPECT_FALSE(exists(feed + ".sig"));
  auto signed_ = publisher(
      {"sign", "--key", testPrivateKeyPath(), "--file", feed, "--out", dir.path + "/detached"});
  ASSERT_EQ(signed_.exitCode, 0) << signed_.err;
  // Ed25519 signatures are deterministic, so the publisher's signature can be compared byte for
  // byte with one computed here.
  EXPECT_EQ(readFile(dir.path + "/detached"), ed25519Sign(testPrivateKeyPem(), readFile(feed)));

  // The install id "x" is enough here because a 100 % rollout does not depend on its value.
  const std::vector<std::string> base = {
      "check-feed", "--feed", feed,          "--signature", dir.path + "/detached",
      "--channel",  "stable", "--installed", "1.0.0",       "--install-id",
      "x"};
  auto withKey = base;
  withKey.insert(withKey.end(), {"--key", testPublicKeyPath()});
  EXPECT_EQ(publisher(withKey).exitCode, 0);

  // Another key's signature: refused as a client refuses it.
  auto otherKey = base;
  // A fresh Ed25519 public key that does not match the signing key, so verification must fail with
  // exit 1.
  writeFile(dir.path + "/other.pem", otherPublicKeyPem("ED25519", nullptr));
  otherKey.insert(otherKey.end(), {"--key", dir.path + "/other.pem"});
  auto refused = publisher(otherKey);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "update-publisher: feed signature invalid\n");

  // The serial grows from --previous too.
  auto next = publisher({"feed", "--releases", release.releases, "--out", dir.path + "/next.json",
                         "--unsigned", "--previous", feed});
  EXPECT_EQ(next.out, dir.path + "/next.json: serial 2\n");
}

// The fixture places each test's files under the HTTPS server's document root, in a directory
// named after the temporary data directory, so tests do not share served files.
struct CheckEndToEnd : ::testing::Test {
  TempDir data;
  std::string root;
  std::string url;

  void SetUp() override {
    // The updater checks feed signatures with a public key built into it; if that key is not the
    // test key, no feed signed here could pass.
    if (bootstrap::kUpdateKeyPem != readFile(testPublicKeyPath()))
      GTEST_SKIP() << "built with another update key";
    const std::string name = std::filesystem::path(data.path).filename().string();
    root = documentRoot() + "/" + name;
    url = baseUrl() + "/" + name + "/feed.json";
  }
  // If SetUp skipped the test, root is still empty and nothing is removed.
  void TearDown() override {
    if (!root.empty()) std::filesystem::remove_all(root);
  }

  // Each feed URL is added as its own --feed in the given order; --ca-file lets the updater trust
  // the test server's certificate.
  processResult check(std::vector<std::string> feeds) {
    std::vector<std::string> arguments = {"check",   "--channel",   "stable", "--data",
                                          data.path, "--installed", "1.0.0",  "--os",
                                          "14.0",    "--ca-file",   caFile()};
    for (const std::string& feed : feeds) arguments.insert(arguments.end(), {"--feed", feed});
    return updater(arguments);
  }
};

TEST_F(CheckEndToEnd, AgainstNginx) {
  releaseSetup release(root);
  release.writeReleases("\"rollout\":100");
  const std::string feed = root + "/feed.json";
  ASSERT_EQ(publisher({"feed", "--releases", release.releases, "--out", feed, "--key",
                       testPrivateKeyPath()})
                .exitCode,
            0);
  // Keeps a copy of the serial-1 feed and its signature so it can be served again after a newer
  // feed has been accepted.
  std::filesystem::copy_file(feed, root + "/feed-1.json");
  std::filesystem::copy_file(feed + ".sig", root + "/feed-1.json.sig");

  // The first mirror sends more than a feed may hold, with no length; the second is good.
  const std::string oversize = faultServerUrl() + "/unbounded?size=2000000&chunked=0";
  auto offered = check({oversize, url});
  EXPECT_EQ(offered.exitCode, 0) << offered.err;
  // Removes "feed.json" from the feed URL, leaving the directory URL with its trailing slash; the
  // relative URLs in the releases file resolve against it.
  const std::string base = url.substr(0, url.size() - std::string("feed.json").size());
  // holvirac-update check adds feedSerial and feedExpires to the offer that check-feed prints.
  EXPECT_THAT(
      offered.out,
      MatchesRegex("\\{\"critical\":false,\"feedExpires\":\"" + std::string(kTime) +
                   "\",\"feedSerial\":1,\"imageBytes\":1000000,\"imageSha256\":\"" +
                   release.sha256() + "\",\"imageUrl\":\"" + base +
                   "1\\.2\\.0/Holvirac-1\\.2\\.0-macOS-x64\\.dmg\",\"manifestUrl\":\"" + base +
                   "1\\.2\\.0/manifest\\.json\",\"notesUrl\":\"https://"
                   "holvirac\\.example/notes/1\\.2\\.0\",\"signatureUrl\":\"" +
                   base + "1\\.2\\.0/manifest\\.sig\",\"version\":\"1\\.2\\.0\"\\}\n"));

  // The publisher halts the release; the next check sees the higher serial.
  release.writeReleases("\"rollout\":0");
  ASSERT_EQ(publisher({"feed", "--releases", release.releases, "--out", feed, "--key",
                       testPrivateKeyPath()})
                .exitCode,
            0);
  // This check fetches serial 2 and records it in the data directory, which the replay below
  // relies on.
  auto halted = check({url});
  EXPECT_EQ(halted.exitCode, 3) << halted.err;
  EXPECT_EQ(halted.out, "no update: 1.2.0 rollout halted\n");

  // An attacker serves the old signed feed again: refused, with the times.
  std::filesystem::copy_file(root + "/feed-1.json", feed,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(root + "/feed-1.json.sig", feed + ".sig",
                             std::filesystem::copy_options::overwrite_existing);
  // The feed's signature is valid, but its serial 1 is lower than the serial 2 stored in the data
  // directory, so it is refused with exit 1 and nothing on stdout.
  auto replayed = check({url});
  EXPECT_EQ(replayed.exitCode, 1);
  EXPECT_THAT(replayed.err,
              MatchesRegex("holvirac-update: feed serial 1 is lower than serial 2, accepted here "
                           "before \\(this feed issued .*\\)\n"));
  EXPECT_EQ(replayed.out, "");

  // A data directory that is not there: said so, with what it must be.
  auto missing = updater({"check", "--feed", url, "--channel", "stable", "--data",
                          data.path + "/none", "--installed", "1.0.0", "--ca-file", caFile()});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.err, "holvirac-update: invalid data directory: " + data.path +
                             "/none does not exist; it must exist (the application creates it)\n"
                             "Run 'holvirac-update check --help' for usage.\n");

  // Usage errors: exit 2.
  auto usage = updater({"check", "--feed", "http://127.0.0.1/feed.json", "--channel", "stable",
                        "--data", data.path, "--installed", "1.0.0"});
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_EQ(usage.err,
            "holvirac-update: feed URL http://127.0.0.1/feed.json is not https\n"
            "Run 'holvirac-update check --help' for usage.\n");
}

// Two mirrors on nginx with different feeds: the one with the higher serial is used, in
// either order, so halting a rollout holds even while a mirror still serves the old feed.
TEST_F(CheckEndToEnd, TheFreshestMirrorWins) {
  releaseSetup release(root);
  std::filesystem::create_directories(root + "/one");
  std::filesystem::create_directories(root + "/two");
  release.writeReleases("\"rollout\":100");
  ASSERT_EQ(publisher({"feed", "--releases", release.releases, "--out", root + "/one/feed.json",
                       "--key", testPrivateKeyPath()})
                .exitCode,
            0);
  release.writeReleases("\"rollout\":100,\"pulled\":true");
  ASSERT_EQ(publisher({"feed", "--releases", release.releases, "--out", root + "/two/feed.json",
                       "--previous", root + "/one/feed.json", "--key", testPrivateKeyPath()})
                .exitCode,
            0);
  const std::string base = url.substr(0, url.size() - std::string("feed.json").size());
  // Both orders are checked, so the result cannot depend on which mirror answers first.
  for (const auto& feeds :
       {std::vector<std::string>{base + "one/feed.json", base + "two/feed.json"},
        {base + "two/feed.json", base + "one/feed.json"}}) {
    SCOPED_TRACE(feeds[0]);
    // Each order uses a new empty data directory, so a serial stored during the first order cannot
    // decide the second.
    TempDir fresh;
    data.path.swap(fresh.path);
    auto halted = check(feeds);
    EXPECT_EQ(halted.exitCode, 3) << halted.err;
    EXPECT_EQ(halted.out, "no update: 1.2.0 pulled\n");
    // Swapping back before fresh goes out of scope lets each TempDir remove its own directory.
    data.path.swap(fresh.path);
  }
}

// Hostile servers end the check in bounded time with a clear error, and leave nothing in
// the data directory but the install identifier.
TEST_F(CheckEndToEnd, HostileServersAreRefused) {
  // Each message is a regular expression in which the first "URL" is replaced by the row's URL,
  // escaped.
  struct row {
    const char* name;
    std::string url;
    std::string message;  // a pattern
  };
  const std::string faults = faultServerUrl();
  const row rows[] = {
      {"truncated body", faults + "/truncated?size=1000&sent=500",
       "GET URL: transfer closed with 500 bytes remaining to read"},
      {"oversize body with a length", faults + "/bytes?size=1048577",
       "GET URL: more than 1048576 bytes"},
      {"redirect to http", faults + "/redirect-http?path=feed.json",
       "GET URL: redirected to http://127.0.0.1:[0-9]+/feed.json, refused, only https:// is "
       "followed"},
      {"503 with Retry-After", faults + "/unavailable?retry_after=1", "GET URL: status 503"},
      {"certificate of another CA", faultServerOtherCaUrl() + "/bytes?size=10",
       "GET URL: SSL certificate problem: unable to get local issuer certificate"},
      {"certificate for another name", faultServerWrongNameUrl() + "/bytes?size=10",
       "GET URL: SSL: no alternative certificate subject name matches target host name "
       "'127.0.0.1'"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir fresh;
    data.path.swap(fresh.path);
    auto refused = check({r.url});
    EXPECT_EQ(refused.exitCode, 1);
    std::string url;  // the URL as a pattern
    // Escapes regular-expression metacharacters in the URL, such as the dots and the "?" of the
    // query, so the URL matches only itself.
    for (char c : r.url) url += std::string(std::strchr(".?*+()[]{}|^$\\", c) ? "\\" : "") + c;
    std::string pattern = r.message;
    pattern.replace(pattern.find("URL"), 3, url);
    EXPECT_THAT(refused.err, MatchesRegex("holvirac-update: " + pattern + "\n"));
    EXPECT_EQ(refused.out, "");
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path))
      found.push_back(std::filesystem::relative(entry.path(), data.path).string());
    std::sort(found.begin(), found.end());
    // A refused check leaves only the install identifier under updates, so no partly fetched feed
    // remains in the data directory.
    EXPECT_EQ(found, (std::vector<std::string>{"updates", "updates/install-id"}));
    data.path.swap(fresh.path);
  }
}

}  // namespace
