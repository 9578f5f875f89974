// `update-publisher release` end to end: releases published into one site folder, the site
// served by nginx with the repository's example configuration, and the installs of each older
// version checking it and downloading the newest release.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../verify/signing_support.h"
#include "build_config.h"
#include "download_support.h"
#include "holvirac/update_fetch.h"
#include "https_server.h"
#include "test_support.h"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using namespace testing_support;

const std::string kBin = BOOTSTRAP_TEST_INSTALLED_BIN;
const std::string kKey =
    std::string(BOOTSTRAP_TEST_SOURCE_DIR) + "/test-keys/update-test-private.pem";
constexpr std::size_t kImageBytes = 1200000;

// `image` with one block of 4 KiB in 32 replaced: a release that changed a few files.
std::string changed(std::string image, int seed) {
  const std::string fresh = deterministicBytes(image.size(), seed);
  for (std::size_t at = 0; at < image.size(); at += 32 * 4096)
    image.replace(at, std::min<std::size_t>(4096, image.size() - at), fresh.substr(at, 4096));
  return image;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// nginx with publisher/nginx-site.conf.example, its names filled in, serving `site` on a free
// port of 127.0.0.1 with the test CA's server certificate; stopped by its process ID.
struct siteServer {
  std::string dir;
  std::string url;
  pid_t pid = 0;

  siteServer(const std::string& directory, const std::string& site) : dir(directory) {
    const std::string tls = std::string(BOOTSTRAP_TEST_HTTPS_DIR) + "/tls";
    const std::string example =
        readFile(std::string(BOOTSTRAP_TEST_SOURCE_DIR) + "/publisher/nginx-site.conf.example");
    std::filesystem::create_directories(dir + "/temp");
    // The workers read the site as this user, whose temporary folders nobody else may enter.
    const std::string user = ::getpwuid(::getuid())->pw_name;
    const std::string group = ::getgrgid(::getgid())->gr_name;
    writeFile(dir + "/nginx.conf",
              "daemon on;\nworker_processes 1;\nuser " + user + " " + group + ";\npid " + dir +
                  "/nginx.pid;\nerror_log " + dir +
                  "/error.log warn;\n"
                  "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
                  "  client_body_temp_path " +
                  dir + "/temp/body;\n  proxy_temp_path " + dir +
                  "/temp/proxy;\n  fastcgi_temp_path " + dir +
                  "/temp/fastcgi;\n"
                  "  uwsgi_temp_path " +
                  dir + "/temp/uwsgi;\n  scgi_temp_path " + dir + "/temp/scgi;\n  include " + dir +
                  "/site.conf;\n}\n");
    for (int attempt = 0; attempt < 5 && pid == 0; ++attempt) {
      const int port = freePort();
      std::string conf = replaced(example, "@LISTEN@", "127.0.0.1:" + std::to_string(port));
      conf = replaced(conf, "@SERVER_NAME@", "localhost");
      conf = replaced(conf, "@CERTIFICATE@", tls + "/server.pem");
      conf = replaced(conf, "@CERTIFICATE_KEY@", tls + "/server-key.pem");
      conf = replaced(conf, "@SITE@", site);
      writeFile(dir + "/site.conf", conf);
      auto started = runProgram(
          {"/usr/sbin/nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"});
      if (started.exitCode != 0) continue;
      pid = std::stoi(readFile(dir + "/nginx.pid"));
      url = "https://127.0.0.1:" + std::to_string(port);
    }
    EXPECT_NE(pid, 0) << readFile(dir + "/error.log");
  }
  ~siteServer() {
    if (pid == 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && !processGone(pid); ++i) ::usleep(50000);
  }
};

processResult publisher(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), kBin + "/update-publisher");
  return runProgram(arguments);
}

// The response headers of a GET, as curl shows them, lower-cased names and all.
std::string headersOf(const std::string& url, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> arguments = {"/usr/bin/curl", "-sS",   "-o", "/dev/null", "-D", "-",
                                        "--cacert",      caFile()};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.push_back(url);
  return runProgram(arguments).out;
}

struct PublishedSite : ::testing::Test {
  TempDir temp;
  std::string site = temp.path + "/site";
  std::string one = deterministicBytes(kImageBytes, 11);
  std::string two = deterministicBytes(kImageBytes, 12);  // rebuilt from scratch: no patch pays
  std::string three = changed(two, 13);

  void SetUp() override {
    if (bootstrap::kUpdateKeyPem !=
        readFile(std::string(BOOTSTRAP_TEST_SOURCE_DIR) + "/test-keys/update-test-public.pem"))
      GTEST_SKIP() << "built with another update key";
    std::filesystem::create_directories(site);
  }

  processResult release(const std::string& version, const std::string& image,
                        const std::string& rollout = "100") {
    const std::string path = temp.path + "/Holvirac-" + version + ".dmg";
    writeFile(path, image);
    return publisher({"release", "--site", site, "--version", version, "--image", path, "--key",
                      kKey, "--rollout", rollout});
  }
};

TEST_F(PublishedSite, EveryOlderInstallIsOfferedTheReleaseAndItsPatchThroughNginx) {
  auto first = release("1.0.0", one);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out,
            "1.0.0/Holvirac-1.0.0-macOS-x64.dmg, manifest.json, manifest.sig\n"
            "releases.json: 1.0.0 on stable, rollout 100 %, 0 patches\n"
            "feed.json: serial 1\n"
            "site check: no older version is listed\n");
  auto second = release("1.1.0", two);
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_THAT(second.out,
              MatchesRegex("1\\.1\\.0/Holvirac-1\\.1\\.0-macOS-x64\\.dmg, manifest\\.json, "
                           "manifest\\.sig\n"
                           "no patch from 1\\.0\\.0: [0-9]+ bytes \\([0-9.]+%\\) is not under 25% "
                           "of the image\n"
                           "releases\\.json: 1\\.1\\.0 on stable, rollout 100 %, 0 patches\n"
                           "feed\\.json: serial 2\n"
                           "site check: feed serial 2, signed by the release key, expires .*\n"
                           "installed  channel  offered  manifest  image  patch\n"
                           "1\\.0\\.0 +stable +1\\.1\\.0 +ok +ok +none listed: "
                           "the whole image  ok\n"));
  auto third = release("1.2.0", three);
  ASSERT_EQ(third.exitCode, 0) << third.err;
  EXPECT_THAT(third.out, HasSubstr("1.2.0/from-1.1.0.zst: "));
  EXPECT_THAT(third.out, HasSubstr("no patch from 1.0.0: "));
  EXPECT_THAT(third.out, HasSubstr("releases.json: 1.2.0 on stable, rollout 100 %, 1 patch\n"
                                   "feed.json: serial 3\n"));
  EXPECT_THAT(third.out, MatchesRegex("(.|\n)*\n1\\.1\\.0 +stable +1\\.2\\.0 +ok +ok +[0-9]+ "
                                      "bytes, rebuilds the image  ok\n"));
  // The releases file names the patch file; the feed carries its size and digest.
  const std::string patch = readFile(site + "/1.2.0/from-1.1.0.zst");
  EXPECT_THAT(readFile(site + "/releases.json"),
              HasSubstr("\"deltas\": [{\"from\": \"1.1.0\", \"url\": \"1.2.0/from-1.1.0.zst\", "
                        "\"file\": \"1.2.0/from-1.1.0.zst\"}]"));
  EXPECT_THAT(
      readFile(site + "/feed.json"),
      HasSubstr("{\"from\": \"1.1.0\", \"url\": \"1.2.0/from-1.1.0.zst\", \"bytes\": " +
                std::to_string(patch.size()) + ", \"sha256\": \"" + sha256Hex(patch) + "\"}"));

  siteServer server(temp.path + "/nginx", site);
  ASSERT_NE(server.pid, 0);
  // What the configuration promises: a revalidated feed, immutable releases served in ranges,
  // and nothing of the publisher's own.
  const std::string feedHeaders = headersOf(server.url + "/feed.json");
  EXPECT_THAT(feedHeaders, HasSubstr("Cache-Control: public, max-age=300\r\n"));
  const auto etagAt = feedHeaders.find("ETag: ");
  ASSERT_NE(etagAt, std::string::npos) << feedHeaders;
  const std::string etag =
      feedHeaders.substr(etagAt + 6, feedHeaders.find('\r', etagAt) - etagAt - 6);
  EXPECT_THAT(headersOf(server.url + "/feed.json", {"-H", "If-None-Match: " + etag}),
              HasSubstr("HTTP/1.1 304 Not Modified"));
  const std::string imageHeaders =
      headersOf(server.url + "/1.2.0/Holvirac-1.2.0-macOS-x64.dmg", {"-r", "100-199"});
  EXPECT_THAT(imageHeaders, HasSubstr("HTTP/1.1 206 Partial Content"));
  EXPECT_THAT(imageHeaders, HasSubstr("Content-Range: bytes 100-199/1200000\r\n"));
  EXPECT_THAT(imageHeaders, HasSubstr("Cache-Control: public, max-age=31536000, immutable\r\n"));
  for (const char* hidden : {"/releases.json", "/.releases-next.json", "/feed.json.next", "/"}) {
    SCOPED_TRACE(hidden);
    EXPECT_THAT(headersOf(server.url + hidden), HasSubstr("HTTP/1.1 404 Not Found"));
  }

  // Each older install checks with the installed tool and gets 1.2.0; 1.1.0's offer carries
  // the patch, which the download uses against the base its own update kept.
  const std::string feedUrl = server.url + "/feed.json";
  const std::string sha = sha256Hex(three);
  for (const auto& [installed, image] : {std::pair{"1.0.0", one}, std::pair{"1.1.0", two}}) {
    SCOPED_TRACE(installed);
    const std::string data = temp.path + "/data-" + installed;
    std::filesystem::create_directories(data + "/updates/base");
    auto checked =
        runProgram({kBin + "/holvirac-update", "check", "--feed", feedUrl, "--channel", "stable",
                    "--data", data, "--installed", installed, "--ca-file", caFile()});
    ASSERT_EQ(checked.exitCode, 0) << checked.err;
    EXPECT_THAT(checked.out, HasSubstr("\"imageSha256\":\"" + sha + "\""));
    EXPECT_THAT(checked.out, HasSubstr("\"version\":\"1.2.0\""));
    const bool patched = std::string(installed) == "1.1.0";
    EXPECT_EQ(
        checked.out.find("\"delta\":{\"bytes\":" + std::to_string(patch.size()) +
                         ",\"from\":\"1.1.0\",\"sha256\":\"" + sha256Hex(patch) + "\",\"url\":\"" +
                         server.url + "/1.2.0/from-1.1.0.zst\"}") != std::string::npos,
        patched)
        << checked.out;

    // The base a hand-over of `installed` kept, as the library keeps it.
    writeFile(data + "/updates/base/" + installed + ".dmg", image, 0600);
    writeFile(data + "/updates/base/" + installed + ".record",
              std::string(installed) + "\n" + std::to_string(image.size()) + "\n" +
                  sha256Hex(image) + "\n",
              0600);
    const std::string manifest = server.url + "/1.2.0/manifest.json";
    const std::string signature = server.url + "/1.2.0/manifest.sig";
    const std::string imageUrl = server.url + "/1.2.0/Holvirac-1.2.0-macOS-x64.dmg";
    const std::string patchUrl = server.url + "/1.2.0/from-1.1.0.zst";
    const char* patchUrls[1] = {patchUrl.c_str()};
    const std::string ca = caFile();
    const std::string patchSha = sha256Hex(patch);
    hvu_download_source source{manifest.c_str(), signature.c_str(), imageUrl.c_str()};
    hvu_download_request request{};
    request.data_directory = data.c_str();
    request.version = "1.2.0";
    request.size = static_cast<std::int64_t>(three.size());
    request.sha256 = sha.c_str();
    request.sources = &source;
    request.source_count = 1;
    request.ca_file = ca.c_str();
    if (patched) {
      request.delta_from = "1.1.0";
      request.delta_urls = patchUrls;
      request.delta_bytes = static_cast<std::int64_t>(patch.size());
      request.delta_sha256 = patchSha.c_str();
    }
    hvu_download download{};
    hvu_error error{};
    ASSERT_EQ(hvu_download_update(&request, &download, &error), HVU_OK) << error.message;
    EXPECT_EQ(download.delta_used, patched ? 1 : 0) << download.delta_reason;
    EXPECT_EQ(download.delta_received, patched ? static_cast<std::int64_t>(patch.size()) : 0);
    EXPECT_EQ(download.received, patched ? 0 : static_cast<std::int64_t>(three.size()));
    EXPECT_EQ(readFile(std::string(download.directory) + "/update.dmg"), three);
  }
}

// With a feed key, the release key still signs the manifest and the feed key the feed; the
// check believes it through the delegation, and sees the offer of an install the partial
// rollout has reached.
TEST_F(PublishedSite, AFeedKeySignsTheFeedUnderItsDelegation) {
  ASSERT_EQ(release("1.0.0", one).exitCode, 0);
  const std::string feedKey = temp.path + "/feed.pem";
  ASSERT_EQ(publisher({"keygen", "--private", feedKey, "--public", temp.path + "/feed-public.pem"})
                .exitCode,
            0);
  const std::string delegation = temp.path + "/feed-key.json";
  ASSERT_EQ(publisher({"delegate", "--key", kKey, "--feed-key", temp.path + "/feed-public.pem",
                       "--days", "30", "--out", delegation})
                .exitCode,
            0);
  writeFile(temp.path + "/next.dmg", changed(one, 15));
  auto delegated = publisher({"release", "--site", site, "--version", "1.1.0", "--image",
                              temp.path + "/next.dmg", "--key", kKey, "--feed-key", feedKey,
                              "--delegation", delegation, "--rollout", "20"});
  ASSERT_EQ(delegated.exitCode, 0) << delegated.err;
  EXPECT_THAT(
      delegated.out,
      MatchesRegex("(.|\n)*releases\\.json: 1\\.1\\.0 on stable, rollout 20 %, 1 patch\n"
                   "feed\\.json: serial 2\n"
                   "site check: feed serial 2, signed by the feed key of delegation 1, "
                   "expires .*\n(.|\n)*"
                   "1\\.0\\.0 +stable +1\\.1\\.0 +ok +ok +[0-9]+ bytes, rebuilds the image  ok\n"));
  EXPECT_THAT(readFile(site + "/feed.json"), HasSubstr("\"delegationSignature\": "));
}

// delta says what the feed lists of its patch: the size and the SHA-256, as text or JSON.
TEST(PublisherDelta, PrintsThePatchSizeAndDigest) {
  TempDir dir;
  const std::string from = deterministicBytes(kImageBytes, 21);
  writeFile(dir.path + "/from.dmg", from);
  writeFile(dir.path + "/to.dmg", changed(from, 22));
  const std::vector<std::string> make = {
      "delta", "--from",           dir.path + "/from.dmg", "--to", dir.path + "/to.dmg",
      "--out", dir.path + "/p.zst"};
  auto text = publisher(make);
  ASSERT_EQ(text.exitCode, 0) << text.err;
  const std::string patch = readFile(dir.path + "/p.zst");
  EXPECT_THAT(text.out, MatchesRegex(dir.path + "/p\\.zst: " + std::to_string(patch.size()) +
                                     " bytes for an image of 1200000 \\([0-9]+\\.[0-9]{2}%\\), "
                                     "sha256 " +
                                     sha256Hex(patch) + "\n"));
  auto json = make;
  json.push_back("--json");
  auto object = publisher(json);
  ASSERT_EQ(object.exitCode, 0) << object.err;
  EXPECT_EQ(object.out, "{\"bytes\":" + std::to_string(patch.size()) +
                            ",\"imageBytes\":1200000,\"sha256\":\"" + sha256Hex(patch) + "\"}\n");
}

// A site that no longer holds is not published over: the check fails, says why, and the
// served feed and releases file stay as they were.
TEST_F(PublishedSite, AFailingSiteCheckLeavesTheServedFeedAsItWas) {
  ASSERT_EQ(release("1.1.0", two).exitCode, 0);
  ASSERT_EQ(release("1.2.0", three).exitCode, 0);
  const std::string feed = readFile(site + "/feed.json");
  const std::string releases = readFile(site + "/releases.json");
  // The patch damaged on the server after it was published, its size unchanged. The releases
  // file names it by its file, so the new feed lists the damaged bytes' digest: the image it
  // rebuilds shows the damage.
  std::string patch = readFile(site + "/1.2.0/from-1.1.0.zst");
  patch[patch.size() / 2] ^= 1;
  writeFile(site + "/1.2.0/from-1.1.0.zst", patch);

  auto halted = release("1.3.0", changed(three, 14), "0");
  EXPECT_EQ(halted.exitCode, 1);
  EXPECT_THAT(
      halted.err,
      MatchesRegex("site check: feed serial 3, signed by the release key, expires .*\n"
                   "installed +channel +offered +manifest +image +patch\n"
                   "1\\.1\\.0 +stable +1\\.2\\.0 +ok +ok +rebuilds an image of SHA-256 "
                   "[0-9a-f]{64}, not the release's  FAILED\n"
                   "1\\.2\\.0 +stable +no update: 1\\.3\\.0 rollout halted  - +- +- +ok\n"
                   "update-publisher: the site check failed; feed\\.json and releases\\.json "
                   "are left as they were\n"));
  EXPECT_EQ(readFile(site + "/feed.json"), feed);
  EXPECT_EQ(readFile(site + "/releases.json"), releases);
  EXPECT_FALSE(exists(site + "/.feed-next.json"));
  EXPECT_FALSE(exists(site + "/.releases-next.json"));
}

}  // namespace

// A release stopped (SIGKILL) as its files take their places, each row at one rename of the
// last three (`--deltas 0`: six renames stage the release before them): running the command
// again publishes it, and the served feed's signature is the release key's over it. Only the
// same image is taken for a release the served feed lists already.
TEST_F(PublishedSite, AReleaseStoppedAsItsFilesTakeTheirPlacesIsMendedByRunningItAgain) {
  ASSERT_EQ(release("1.1.0", two).exitCode, 0);
  const std::string image = temp.path + "/Holvirac-1.2.0.dmg";
  writeFile(image, three);
  const std::vector<std::string> command = {kBin + "/update-publisher",
                                            "release",
                                            "--site",
                                            site,
                                            "--version",
                                            "1.2.0",
                                            "--image",
                                            image,
                                            "--key",
                                            kKey,
                                            "--rollout",
                                            "100",
                                            "--deltas",
                                            "0"};
  const std::string saved = temp.path + "/saved";
  std::filesystem::copy(site, saved, std::filesystem::copy_options::recursive);
  struct row {
    const char* name;
    int rename;
    bool served;  // the served feed lists 1.2.0 after the stop
  };
  for (const row& r : {row{"before feed.json", 7, false}, row{"before feed.json.sig", 8, true},
                       row{"before releases.json", 9, true}}) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(site);
    std::filesystem::copy(saved, site, std::filesystem::copy_options::recursive);
    std::vector<std::string> stopped = {
        "/usr/bin/strace",
        "-f",
        "-qq",
        "-o",
        "/dev/null",
        "-e",
        "trace=rename",
        "-e",
        "inject=rename:signal=SIGKILL:when=" + std::to_string(r.rename)};
    stopped.insert(stopped.end(), command.begin(), command.end());
    EXPECT_NE(runProgram(stopped).exitCode, 0);
    if (r.served) {
      writeFile(temp.path + "/other.dmg", changed(three, 16));
      auto other = publisher({"release", "--site", site, "--version", "1.2.0", "--image",
                              temp.path + "/other.dmg", "--key", kKey, "--rollout", "100"});
      EXPECT_EQ(other.exitCode, 1);
      EXPECT_THAT(other.err,
                  MatchesRegex("update-publisher: release 1\\.2\\.0 is served in " + site +
                               "/feed\\.json with an image of SHA-256 " + sha256Hex(three) + "; " +
                               temp.path + "/other\\.dmg has SHA-256 [0-9a-f]{64}\n"));
    }
    std::vector<std::string> again(command.begin() + 1, command.end());
    auto mended = publisher(again);
    EXPECT_EQ(mended.exitCode, 0) << mended.err;
    const std::string feed = readFile(site + "/feed.json");
    EXPECT_EQ(readFile(site + "/feed.json.sig"), ed25519Sign(readFile(kKey), feed));
    EXPECT_THAT(feed, HasSubstr("\"version\": \"1.2.0\""));
  }
}

// A releases file outside the site, the site named relative to the current folder: the paths
// it lists are read from its own folder, so they are written to be found from there.
TEST_F(PublishedSite, AReleasesFileElsewhereFindsTheSiteFiles) {
  std::filesystem::create_directories(temp.path + "/conf");
  for (const auto& [version, image] : {std::pair{"1.1.0", two}, {"1.2.0", three}}) {
    SCOPED_TRACE(version);
    writeFile(temp.path + "/Holvirac-" + std::string(version) + ".dmg", image);
    auto made =
        runProgram({kBin + "/update-publisher", "release", "--site", "site", "--releases",
                    "conf/releases.json", "--version", version, "--image",
                    "Holvirac-" + std::string(version) + ".dmg", "--key", kKey, "--rollout", "100"},
                   {}, temp.path);
    EXPECT_EQ(made.exitCode, 0) << made.err;
  }
  EXPECT_THAT(readFile(site + "/feed.json"), HasSubstr("\"url\": \"1.2.0/from-1.1.0.zst\""));
}

// A folder where the feed's signature goes is refused before anything takes its place: the served
// feed and its signature stay a pair.
TEST_F(PublishedSite, AFolderWhereAServedFileGoesIsRefusedFirst) {
  ASSERT_EQ(release("1.1.0", two).exitCode, 0);
  const std::string feed = readFile(site + "/feed.json");
  for (const std::string name : {"feed.json.sig"}) {
    SCOPED_TRACE(name);
    std::filesystem::rename(site + "/" + name, temp.path + "/kept");
    std::filesystem::create_directory(site + "/" + name);
    auto refused = release("1.2.0", three);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err,
              "update-publisher: " + site + "/" + name + ": a folder where a file goes\n");
    EXPECT_EQ(readFile(site + "/feed.json"), feed);
    std::filesystem::remove(site + "/" + name);
    std::filesystem::rename(temp.path + "/kept", site + "/" + name);
  }
}
