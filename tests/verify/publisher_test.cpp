// The publisher's tool, run as a child process from its installed place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../support/test_support.h"
#include "signing_support.h"
#include "verify/manifest.h"
#include "verify/verified.h"

namespace bootstrap {
namespace {

using testing_support::processResult;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

processResult publisher(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), BOOTSTRAP_TEST_PUBLISHER);
  return testing_support::runProgram(arguments);
}

std::string randomImage(std::size_t size, std::uint32_t seed) {
  std::string content(size, '\0');
  for (char& c : content) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return content;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string replaced(std::string text, const std::string& dir) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
    text.replace(at, 5, dir);
  return text;
}

TEST(PublisherTest, PublishesAnUpdateThatTheBootstrapAccepts) {
  for (bool preview : {false, true}) {
    SCOPED_TRACE(preview ? "preview" : "plain");
    TempDir dir;
    const std::string priv = dir.path + "/private.pem";
    const std::string pub = dir.path + "/public.pem";
    const std::string job = dir.path + "/job";
    ASSERT_EQ(::mkdir(job.c_str(), 0700), 0);

    auto keygen = publisher({"keygen", "--private", priv, "--public", pub});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
    EXPECT_EQ(modeOf(priv), 0600u);
    EXPECT_TRUE(readFile(priv).starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(readFile(pub).starts_with("-----BEGIN PUBLIC KEY-----\n"));

    const std::string image = randomImage(1000000, 7);
    writeFile(dir.path + "/intel.dmg", image);
    writeFile(dir.path + "/arm.dmg", "");
    ASSERT_EQ(::truncate((dir.path + "/arm.dmg").c_str(), 2000000), 0);

    std::vector<std::string> manifestArgs = {"manifest",
                                             "--version",
                                             "1.10.0",
                                             "--out",
                                             job + "/manifest.json",
                                             "--image",
                                             "x64=" + dir.path + "/intel.dmg",
                                             "--image=arm64=" + dir.path + "/arm.dmg"};
    if (preview) manifestArgs.push_back("--preview");
    auto made = publisher(manifestArgs);
    ASSERT_EQ(made.exitCode, 0) << made.err;

    auto decoded = decodeManifest(readFile(job + "/manifest.json"));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->Version, "1.10.0");
    ASSERT_EQ(decoded->Artifacts.size(), 2u);
    const std::string suffix = preview ? "-preview.dmg" : ".dmg";
    EXPECT_EQ(decoded->Artifacts[0].Arch, "x64");
    EXPECT_EQ(decoded->Artifacts[0].File, "Holvirac-1.10.0-macOS-x64" + suffix);
    EXPECT_EQ(decoded->Artifacts[0].Bytes, 1000000);
    EXPECT_EQ(decoded->Artifacts[0].SHA, testing_support::sha256Hex(image));
    EXPECT_EQ(decoded->Artifacts[1].File, "Holvirac-1.10.0-macOS-arm64" + suffix);
    EXPECT_EQ(decoded->Artifacts[1].Bytes, 2000000);
    EXPECT_EQ(decoded->Artifacts[1].SHA, testing_support::sha256Hex(std::string(2000000, '\0')));

    auto signedIt = publisher({"sign", "--key", priv, "--manifest", job + "/manifest.json", "--out",
                               job + "/manifest.sig"});
    ASSERT_EQ(signedIt.exitCode, 0) << signedIt.err;
    EXPECT_EQ(readFile(job + "/manifest.sig").size(), 64u);

    writeFile(job + "/update.dmg", image);
    auto check = publisher({"check", "--key", pub, "--job", job, "--installed", "1.9.9"});
    EXPECT_EQ(check.exitCode, 0) << check.err;
    EXPECT_EQ(check.out, "ok: 1.10.0\n");
    EXPECT_EQ(check.err, "");

    auto direct = verifiedWithKey(job, "1.9.9", readFile(pub));
    EXPECT_TRUE(direct) << direct.error().message;

    // The test key does not accept what the fresh key signed.
    auto other =
        publisher({"check", "--key",
                   std::string(BOOTSTRAP_TEST_SOURCE_DIR) + "/test-keys/update-test-public.pem",
                   "--job", job, "--installed", "1.9.9"});
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_EQ(other.err, "update signature invalid\n");
  }
}

// A web server reads what the publisher writes as another user: under umask 022 every
// file meant to be served is 0644, and the private key stays 0600.
TEST(PublisherTest, ServedFilesHonourTheUmask) {
  TempDir dir;
  const std::string site = dir.path + "/site";
  ASSERT_EQ(::mkdir(site.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((site + "/1.1.0").c_str(), 0755), 0);
  const std::string priv = dir.path + "/private.pem";
  const std::string image = site + "/1.1.0/Holvirac-1.1.0-macOS-x64.dmg";
  writeFile(image, randomImage(1200000, 3));
  writeFile(site + "/releases.json", R"({"releases": [{"version": "1.1.0", "channel": "stable",
  "rollout": 100, "manifestUrl": "1.1.0/manifest.json", "signatureUrl": "1.1.0/manifest.sig",
  "imageUrl": "1.1.0/Holvirac-1.1.0-macOS-x64.dmg", "manifestFile": "1.1.0/manifest.json"}]})");

  const mode_t previous = ::umask(022);
  std::vector<std::vector<std::string>> steps = {
      {"keygen", "--private", priv, "--public", dir.path + "/public.pem"},
      {"manifest", "--version", "1.1.0", "--out", site + "/1.1.0/manifest.json", "--image",
       "x64=" + image},
      {"sign", "--key", priv, "--manifest", site + "/1.1.0/manifest.json", "--out",
       site + "/1.1.0/manifest.sig"},
      // The fresh key is this site's release key, as installs built with it would hold.
      {"feed", "--releases", site + "/releases.json", "--out", site + "/feed.json", "--key", priv,
       "--release-key", dir.path + "/public.pem"},
      {"keygen", "--private", dir.path + "/feed.pem", "--public", dir.path + "/feed-public.pem"},
      {"delegate", "--key", priv, "--release-key", dir.path + "/public.pem", "--feed-key",
       dir.path + "/feed-public.pem", "--days", "9", "--out", site + "/feed-key.json"}};
  std::vector<processResult> results;
  for (const auto& step : steps) results.push_back(publisher(step));
  ::umask(previous);
  for (const auto& result : results) ASSERT_EQ(result.exitCode, 0) << result.err;

  EXPECT_EQ(modeOf(priv), 0600u);
  for (const char* served : {"/1.1.0/manifest.json", "/1.1.0/manifest.sig", "/feed.json",
                             "/feed.json.sig", "/feed-key.json", "/feed-key.json.sig"}) {
    SCOPED_TRACE(served);
    EXPECT_EQ(modeOf(site + served), 0644u);
    EXPECT_FALSE(testing_support::exists(site + served + ".next"));
  }
}

TEST(PublisherTest, KeygenNeverOverwrites) {
  TempDir dir;
  const std::string priv = dir.path + "/private.pem";
  const std::string pub = dir.path + "/public.pem";

  writeFile(priv, "keep me");
  auto first = publisher({"keygen", "--private", priv, "--public", pub});
  EXPECT_EQ(first.exitCode, 1);
  EXPECT_EQ(first.err, "update-publisher: open " + priv + ": file exists\n");
  EXPECT_EQ(readFile(priv), "keep me");
  EXPECT_FALSE(testing_support::exists(pub));

  ASSERT_EQ(::unlink(priv.c_str()), 0);
  writeFile(pub, "keep me too");
  auto second = publisher({"keygen", "--private", priv, "--public", pub});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.err, "update-publisher: open " + pub + ": file exists\n");
  EXPECT_EQ(readFile(pub), "keep me too");
  EXPECT_FALSE(testing_support::exists(priv)) << "half a key pair left behind";
}

// The release key can be made before anything is built, with the openssl command line the
// README gives: the tool signs with its private half, and a build key check and the tool's
// check accept its public half.
TEST(PublisherTest, ReadsAReleaseKeyMadeWithOpenssl) {
  TempDir dir;
  const std::string priv = dir.path + "/release.pem";
  const std::string pub = dir.path + "/release-public.pem";
  ASSERT_EQ(
      testing_support::shell("umask 077 && openssl genpkey -algorithm ed25519 -out '" + priv +
                             "' && openssl pkey -in '" + priv + "' -pubout -out '" + pub + "'"),
      0);
  EXPECT_EQ(modeOf(priv), 0600u);
  writeFile(dir.path + "/update.dmg", randomImage(1000000, 5));
  ASSERT_EQ(publisher({"manifest", "--version", "1.1.0", "--out", dir.path + "/manifest.json",
                       "--image", "x64=" + dir.path + "/update.dmg"})
                .exitCode,
            0);
  auto signedIt = publisher({"sign", "--key", priv, "--manifest", dir.path + "/manifest.json",
                             "--out", dir.path + "/manifest.sig"});
  ASSERT_EQ(signedIt.exitCode, 0) << signedIt.err;
  auto check = publisher({"check", "--key", pub, "--job", dir.path, "--installed", "1.0.0"});
  EXPECT_EQ(check.exitCode, 0) << check.err;
  EXPECT_EQ(check.out, "ok: 1.1.0\n");
  auto buildCheck = testing_support::runProgram({BOOTSTRAP_TEST_KEY_CHECK, pub});
  EXPECT_EQ(buildCheck.exitCode, 0) << buildCheck.err;
}

// Each row breaks a job signed with the test key; `check` must say what the bootstrap says.
TEST(PublisherTest, CheckAgreesWithTheBootstrap) {
  const std::string keys = std::string(BOOTSTRAP_TEST_SOURCE_DIR) + "/test-keys/";
  struct row {
    const char* name;
    std::string installed;
    std::string manifestAfterSigning;  // empty: unchanged
    std::string image;
    std::string detail = "";  // what the tool adds to the bootstrap's text: the versions
  };
  const std::string image = randomImage(1000000, 3);
  const row rows[] = {
      {"accepted", "1.0.0", "", image},
      {"not newer", "1.1.0", "", image,
       ": manifest version 1.1.0 is not newer than the installed 1.1.0"},
      {"older", "1.2.0", "", image,
       ": manifest version 1.1.0 is not newer than the installed 1.2.0"},
      {"installed version invalid", "1.0", "", image,
       ": installed version \"1.0\" is not MAJOR.MINOR.PATCH"},
      {"manifest changed", "1.0.0", "{\"version\":\"9.9.9\"}", image},
      {"image one byte longer", "1.0.0", "", image + "x"},
      {"image changed", "1.0.0", "", randomImage(1000000, 4)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    writeFile(dir.path + "/image", image);
    ASSERT_EQ(publisher({"manifest", "--version", "1.1.0", "--out", dir.path + "/manifest.json",
                         "--image", "x64=" + dir.path + "/image"})
                  .exitCode,
              0);
    ASSERT_EQ(publisher({"sign", "--key", keys + "update-test-private.pem", "--manifest",
                         dir.path + "/manifest.json", "--out", dir.path + "/manifest.sig"})
                  .exitCode,
              0);
    if (!r.manifestAfterSigning.empty())
      writeFile(dir.path + "/manifest.json", r.manifestAfterSigning);
    writeFile(dir.path + "/update.dmg", r.image);

    auto bootstrapVerdict =
        verifiedWithKey(dir.path, r.installed, testing_support::testPublicKeyPem());
    auto check = publisher({"check", "--key", keys + "update-test-public.pem", "--job", dir.path,
                            "--installed", r.installed});
    if (bootstrapVerdict) {
      EXPECT_EQ(check.exitCode, 0);
      EXPECT_EQ(check.out, "ok: 1.1.0\n");
      EXPECT_EQ(check.err, "");
    } else {
      EXPECT_EQ(check.exitCode, 1);
      EXPECT_EQ(check.out, "");
      // The bootstrap's own text first, so that both can be compared.
      EXPECT_EQ(check.err, bootstrapVerdict.error().message + r.detail + "\n");
    }
  }
}

TEST(PublisherTest, PrintsHelpForEveryCommand) {
  struct row {
    std::vector<std::string> arguments;
    std::string firstLine;
  };
  const row rows[] = {
      {{"--help"}, "usage: update-publisher COMMAND [OPTIONS]"},
      {{"keygen", "--help"},
       "usage: update-publisher keygen --private PRIVATE.pem --public PUBLIC.pem"},
      {{"manifest", "--version", "1.0.0", "-h"},
       "usage: update-publisher manifest --version VERSION --out manifest.json [--preview]"},
      {{"sign", "--help"},
       "usage: update-publisher sign --key PRIVATE.pem (--manifest manifest.json | --file FILE)"},
      {{"check", "--help"},
       "usage: update-publisher check --key PUBLIC.pem --job JOBDIR --installed VERSION"},
      {{"feed", "--help"}, "usage: update-publisher feed --releases releases.json --out feed.json"},
      {{"check-feed", "--help"},
       "usage: update-publisher check-feed --feed feed.json [--signature feed.json.sig]"},
      {{"release", "--help"},
       "usage: update-publisher release --site DIR --version VERSION --image NEW.dmg"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.arguments.front() + " " + r.arguments.back());
    auto result = publisher(r.arguments);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out.substr(0, result.out.find('\n')), r.firstLine);
    EXPECT_EQ(result.err, "");
  }
}

TEST(PublisherTest, RefusesBadInput) {
  TempDir dir;
  writeFile(dir.path + "/small.dmg", std::string(999999, 'x'));
  writeFile(dir.path + "/image.dmg", std::string(1000000, 'x'));
  writeFile(dir.path + "/manifest.json", "{}");
  const std::string testPublic =
      std::string(BOOTSTRAP_TEST_SOURCE_DIR) + "/test-keys/update-test-public.pem";
  struct row {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string err;  // "{dir}" stands for the temporary directory
  };
  const std::string usage = "\nRun 'update-publisher manifest --help' for usage.\n";
  const row rows[] = {
      {"no command", {}, 2, ""},
      {"unknown command",
       {"publish"},
       2,
       "update-publisher: unknown command \"publish\"\nRun 'update-publisher --help' for usage.\n"},
      {"missing option",
       {"keygen", "--private", "{dir}/p.pem"},
       2,
       "update-publisher: missing option --public\nRun 'update-publisher keygen --help' for "
       "usage.\n"},
      {"option without its value",
       {"check", "--key"},
       2,
       "update-publisher: option --key needs a value\nRun 'update-publisher check --help' for "
       "usage.\n"},
      {"unknown option",
       {"sign", "--force"},
       2,
       "update-publisher: unknown argument \"--force\"\nRun 'update-publisher sign --help' for "
       "usage.\n"},
      {"no image",
       {"manifest", "--version", "1.0.0", "--out", "{dir}/m.json"},
       2,
       "update-publisher: missing option --image" + usage},
      {"image without an architecture",
       {"manifest", "--version", "1.0.0", "--out", "{dir}/m.json", "--image", "{dir}/image.dmg"},
       2,
       "update-publisher: --image needs ARCH=PATH, got \"{dir}/image.dmg\"" + usage},
      {"invalid version",
       {"manifest", "--version", "1.02.0", "--out", "{dir}/m.json", "--image",
        "x64={dir}/image.dmg"},
       1,
       "update-publisher: version \"1.02.0\" is not MAJOR.MINOR.PATCH of numbers from 0 to "
       "999999 without leading zeros\n"},
      {"image too small",
       {"manifest", "--version", "1.0.0", "--out", "{dir}/m.json", "--image",
        "x64={dir}/small.dmg"},
       1,
       "update-publisher: {dir}/small.dmg: 999999 bytes, outside 1000000 to 500000000\n"},
      {"image missing",
       {"manifest", "--version", "1.0.0", "--out", "{dir}/m.json", "--image", "x64={dir}/none.dmg"},
       1,
       "update-publisher: open {dir}/none.dmg: no such file or directory\n"},
      {"two images for one architecture",
       {"manifest", "--version", "1.0.0", "--out", "{dir}/m.json", "--image", "x64={dir}/image.dmg",
        "--image", "x64={dir}/image.dmg"},
       1,
       "update-publisher: two images for architecture \"x64\"\n"},
      {"signing with a public key",
       {"sign", "--key", testPublic, "--manifest", "{dir}/manifest.json", "--out", "{dir}/s"},
       1,
       "update-publisher: " + testPublic + ": no unencrypted private key in PEM form\n"},
      {"check with a missing key",
       {"check", "--key", "{dir}/none.pem", "--job", "{dir}", "--installed", "1.0.0"},
       1,
       "update-publisher: open {dir}/none.pem: no such file or directory\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> arguments;
    for (const std::string& a : r.arguments) arguments.push_back(replaced(a, dir.path));
    auto result = publisher(arguments);
    EXPECT_EQ(result.exitCode, r.exitCode);
    if (r.err.empty()) {
      EXPECT_NE(result.err, "");
    } else {
      EXPECT_EQ(result.err, replaced(r.err, dir.path));
    }
    EXPECT_FALSE(testing_support::exists(dir.path + "/m.json"));
    EXPECT_FALSE(testing_support::exists(dir.path + "/s"));
  }
}

}  // namespace
}  // namespace bootstrap
