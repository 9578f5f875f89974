// The exchange engine over the image and the patch alike, against nginx and the fault
// server: refused answers change nothing, a wrong range leads to a request from zero, a
// whole partial file is hashed rather than asked again, a digest mismatch drops only the
// mirror it proves bad, and time is shared between the patch and the image and among the
// mirrors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../verify/signing_support.h"
#include "download_support.h"
#include "support/https_server.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;

// `image` with every 16th block of 4 KiB replaced: a release that changed a few files.
std::string changed(std::string image, int seed) {
  const std::string fresh = deterministicBytes(image.size(), seed);
  for (std::size_t at = 0; at < image.size(); at += 16 * 4096)
    image.replace(at, std::min<std::size_t>(4096, image.size() - at), fresh.substr(at, 4096));
  return image;
}

// The entity-tag nginx and the fault server give a file: its time and size in hexadecimal.
std::string etagOf(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return "";
  char tag[64];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(info.st_mtime),
                static_cast<unsigned long long>(info.st_size));
  return tag;
}

// What is fetched in a row: the image (no patch offered) or the patch (the image, whole,
// from nginx as the fallback).
enum class fetched { image, patch };

const char* nameOf(fetched what) { return what == fetched::image ? "image" : "patch"; }

struct ExchangeTest : ::testing::Test {
  publishedRelease served{"exchange"};
  TempDir temp;
  std::string data = temp.path + "/data";
  std::string installed = changed(served.release.image, 7);  // the image of 1.0.0
  std::string patch;
  std::string patchSha;
  std::vector<std::string> patchUrls;
  std::vector<const char*> patchUrlPointers;

  void SetUp() override {
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    writeFile(temp.path + "/from.dmg", installed);
    writeFile(temp.path + "/to.dmg", served.release.image);
    auto made =
        runProgram({BOOTSTRAP_TEST_PUBLISHER, "delta", "--from", temp.path + "/from.dmg", "--to",
                    temp.path + "/to.dmg", "--out", served.root + "/patch.zst", "--level", "3"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    patch = readFile(served.root + "/patch.zst");
    patchSha = sha256Hex(patch);
    keepBase();
  }

  void keepBase() {
    ASSERT_EQ(shell("mkdir -p '" + data + "/updates/base'"), 0);
    writeFile(data + "/updates/base/1.0.0.dmg", installed, 0600);
    writeFile(data + "/updates/base/1.0.0.record",
              "1.0.0\n" + std::to_string(installed.size()) + "\n" + sha256Hex(installed) + "\n",
              0600);
  }

  std::string fileName(fetched what) const {
    return what == fetched::image ? "image.dmg" : "patch.zst";
  }
  const std::string& bytesOf(fetched what) const {
    return what == fetched::image ? served.release.image : patch;
  }
  // The fault server's path of the file in `folder` (the release's by default).
  std::string faultPath(fetched what, const std::string& query, const std::string& folder = "") {
    return "/file/" + (folder.empty() ? served.name : folder) + "/" + fileName(what) + query;
  }
  std::string onNginx(fetched what) const {
    return baseUrl() + "/" + served.name + "/" + fileName(what);
  }

  // A call whose image, or patch, comes from `urls` (one per mirror), with the manifest and
  // the fallback image from nginx.
  downloadCall call(fetched what, const std::vector<std::string>& urls) {
    std::vector<std::vector<std::string>> mirrors;
    for (const std::string& url : urls) {
      mirrors.push_back(served.onNginx());
      if (what == fetched::image) mirrors.back()[2] = url;
    }
    downloadCall made(data, served.release, mirrors);
    made.request.stall_timeout_ms = 500;
    if (what == fetched::patch) {
      patchUrls = urls;
      patchUrlPointers.clear();
      for (const std::string& url : patchUrls) patchUrlPointers.push_back(url.c_str());
    }
    return made;
  }
  // The request's patch members, once the call is where it stays.
  void offerPatch(downloadCall& made) {
    made.request.delta_from = "1.0.0";
    made.request.delta_urls = patchUrlPointers.data();
    made.request.delta_bytes = static_cast<std::int64_t>(patch.size());
    made.request.delta_sha256 = patchSha.c_str();
  }

  std::string downloadDirectory() const {
    return data + "/updates/downloads/1.1.0-" + served.release.sha256;
  }
  std::string partialName(fetched what) const {
    return what == fetched::image ? "update.dmg.partial" : "delta.partial";
  }
  std::string validatorName(fetched what) const {
    return what == fetched::image ? "validator" : "delta.validator";
  }
  // What an earlier call left: the first `kept` bytes and the validator they came under.
  void plantPartial(fetched what, std::int64_t kept, const std::string& validator) {
    ASSERT_EQ(shell("mkdir -p '" + downloadDirectory() + "'"), 0);
    writeFile(downloadDirectory() + "/" + partialName(what),
              bytesOf(what).substr(0, static_cast<std::size_t>(kept)), 0600);
    writeFile(downloadDirectory() + "/" + validatorName(what), validator, 0600);
  }
};

// Items of one rule, run over the image and the patch alike.
TEST_F(ExchangeTest, RefusedRangeAnswersChangeNothingAndLeadToARequestFromZero) {
  writeFile(served.root + "/portal.html", "<html>sign in!</html>\n");  // 22 bytes
  struct row {
    const char* name;
    std::string query;  // "portal": the 22-byte page
    int attempts;
    bool whole = false;  // the partial file is the whole file
    bool done = true;    // the file arrives
    bool fromZero = false;
  };
  const row rows[] = {
      {"a 22-byte page in place of the rest", "portal", 1, false, false},
      {"wrong start in Content-Range, then from zero", "?range=wrong-start", 2, false, true, true},
      {"wrong total in Content-Range, then from zero", "?range=wrong-total", 2, false, true, true},
      {"total given as *", "?range=star-total", 1},
      {"cut right after its last byte", "?range=wrong-start", 1, true},
  };
  for (const fetched what : {fetched::image, fetched::patch}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(nameOf(what)) + ": " + r.name);
      ASSERT_EQ(shell("rm -rf '" + data + "/updates/downloads'"), 0);
      const std::string& bytes = bytesOf(what);
      const auto size = static_cast<std::int64_t>(bytes.size());
      const std::int64_t kept = r.whole ? size : size / 3;
      const std::string validator = etagOf(served.root + "/" + fileName(what));
      plantPartial(what, kept, validator);
      const std::string path =
          r.query == "portal" ? "/file/" + served.name + "/portal.html" : faultPath(what, r.query);
      downloadCall made = call(what, {faultServerUrl() + path});
      if (what == fetched::patch) offerPatch(made);
      made.request.attempts = r.attempts;
      hvu_download result{};
      hvu_error error{};
      const hvu_status status = made.run(result, error);
      const std::string refusal = std::string(nameOf(what)) + ": Content-Length 22 where the " +
                                  (what == fetched::image ? "signed" : "listed") + " size is " +
                                  std::to_string(size) + " from " + faultServerUrl() + path;
      if (what == fetched::image) {
        EXPECT_EQ(status, r.done ? HVU_OK : HVU_FAILED) << error.message;
        if (!r.done) {
          EXPECT_EQ(std::string(error.message), "gave up after 1 attempt: " + refusal);
        }
        EXPECT_EQ(result.attempts, r.whole ? 0 : r.attempts);
        EXPECT_EQ(result.received, !r.done || r.whole ? 0 : r.fromZero ? size : size - kept);
      } else {
        ASSERT_EQ(status, HVU_OK) << error.message;
        EXPECT_EQ(result.delta_used, r.done ? 1 : 0) << result.delta_reason;
        if (!r.done) {
          EXPECT_EQ(std::string(result.delta_reason), "gave up after 1 attempt: " + refusal);
        }
        EXPECT_EQ(result.delta_received, !r.done || r.whole ? 0 : r.fromZero ? size : size - kept);
      }
      if (r.done) {
        EXPECT_EQ(readFile(downloadDirectory() + "/update.dmg"), served.release.image);
      } else {
        // Refused before anything changed: the kept bytes and their validator are as they were.
        EXPECT_EQ(readFile(downloadDirectory() + "/" + partialName(what)),
                  bytes.substr(0, static_cast<std::size_t>(kept)));
        EXPECT_EQ(readFile(downloadDirectory() + "/" + validatorName(what)), validator);
      }
    }
  }
}

// A file that fails its digest drops only the mirror it proves bad: one mirror's other
// bytes drop that mirror; bytes of two mirrors in one file prove nothing of either, and the
// good mirror alone then delivers the file.
TEST_F(ExchangeTest, DigestMismatchDropsOnlyTheMirrorItProvesBad) {
  const std::string otherFolder = served.name + "-other";
  const std::string otherRoot = served.root + "-other";
  std::filesystem::create_directories(otherRoot);
  struct row {
    const char* name;
    std::string query;
    int attempts;          // image requests
    bool planted = false;  // an earlier call left a third of the other bytes; nginx alone
  };
  for (const fetched what : {fetched::image, fetched::patch}) {
    // Other bytes of the same size and time: the fault server gives them nginx's ETag.
    const std::string good = served.root + "/" + fileName(what);
    const std::string other = otherRoot + "/" + fileName(what);
    writeFile(other, deterministicBytes(bytesOf(what).size(), 5));
    struct stat info;
    ASSERT_EQ(::stat(good.c_str(), &info), 0);
    const struct timespec times[2] = {info.st_mtim, info.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
    ASSERT_EQ(etagOf(other), etagOf(good));
    const std::string half = std::to_string(bytesOf(what).size() / 2);
    const row rows[] = {
        {"other bytes on the first mirror", "", 2},
        {"other bytes under the good validator, cut half-way", "?cut=" + half, 4},
        {"other bytes under the good validator, kept by an earlier call", "", 2, true},
    };
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(nameOf(what)) + ": " + r.name);
      ASSERT_EQ(shell("rm -rf '" + data + "/updates/downloads'"), 0);
      if (r.planted) {
        plantPartial(what, 0, etagOf(good));
        writeFile(downloadDirectory() + "/" + partialName(what),
                  readFile(other).substr(0, bytesOf(what).size() / 3), 0600);
      }
      downloadCall made =
          r.planted ? call(what, {onNginx(what)})
                    : call(what, {faultServerUrl() + faultPath(what, r.query, otherFolder),
                                  onNginx(what)});
      if (what == fetched::patch) offerPatch(made);
      made.request.attempts = 6;
      hvu_download result{};
      hvu_error error{};
      ASSERT_EQ(made.run(result, error), HVU_OK) << error.message;
      EXPECT_EQ(readFile(downloadDirectory() + "/update.dmg"), served.release.image);
      if (what == fetched::image) {
        EXPECT_EQ(result.attempts, r.attempts);
        // The kept bytes were thrown away: nothing of the earlier call was continued.
        EXPECT_EQ(result.resumed_from, 0);
      } else {
        EXPECT_EQ(result.delta_used, 1) << result.delta_reason;
        EXPECT_EQ(result.attempts, 0);
      }
    }
  }
  std::filesystem::remove_all(otherRoot);
}

// A trickling patch has a quarter of the window; the image then has the rest. A mirror that
// trickles its manifest or its image has its share; the next mirror is asked in time.
TEST_F(ExchangeTest, TimeIsSharedBetweenThePatchAndTheImageAndAmongMirrors) {
  struct row {
    const char* name;
    bool patchTrickles;
    std::vector<std::vector<std::string>> mirrors;
    int attempts = 0;          // 0: the default
    std::string failure = {};  // the start of the call's error; "": it succeeds
  };
  const std::string slowManifest =
      faultServerUrl() + "/file/" + served.name + "/manifest.json?every=0.05";
  const std::string slowImage = faultServerUrl() + faultPath(fetched::image, "?every=0.003");
  const row rows[] = {
      {"patch trickles", true, {served.onNginx()}},
      {"first mirror's manifest trickles",
       false,
       {{slowManifest, served.onNginx()[1], served.onNginx()[2]}, served.onNginx()}},
      {"first mirror's image trickles",
       false,
       {{served.onNginx()[0], served.onNginx()[1], slowImage}, served.onNginx()}},
      {"first mirror's image trickles, one attempt",
       false,
       {{served.onNginx()[0], served.onNginx()[1], slowImage}, served.onNginx()},
       1,
       "gave up after 1 attempt: image: this mirror's share ("},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(shell("rm -rf '" + data + "/updates/downloads'"), 0);
    downloadCall made(data, served.release, r.mirrors);
    // A stall window longer than the call's: only the shares end a trickle.
    made.request.stall_timeout_ms = 10000;
    made.request.retry_window_ms = 4000;
    patchUrls = {faultServerUrl() + faultPath(fetched::patch, "?every=0.1"), ""};
    patchUrlPointers = {patchUrls[0].c_str(), patchUrls[1].c_str()};
    if (r.patchTrickles) offerPatch(made);
    if (r.attempts > 0) made.request.attempts = r.attempts;
    hvu_download result{};
    hvu_error error{};
    if (!r.failure.empty()) {
      ASSERT_EQ(made.run(result, error), HVU_FAILED);
      const std::string message = error.message;
      EXPECT_TRUE(message.starts_with(r.failure) &&
                  message.ends_with(" ms) of the time passed at " + slowImage))
          << message;
      continue;
    }
    ASSERT_EQ(made.run(result, error), HVU_OK) << error.message;
    EXPECT_EQ(readFile(downloadDirectory() + "/update.dmg"), served.release.image);
    EXPECT_EQ(result.delta_used, 0);
    if (r.patchTrickles) {
      EXPECT_TRUE(std::string(result.delta_reason)
                      .starts_with("gave up after 1 attempt: download window of 4000 ms passed"))
          << result.delta_reason;
      EXPECT_EQ(result.attempts, 1);
    }
  }
}

// holvirac-update download takes the check's output as it is, and uses its patch.
TEST_F(ExchangeTest, ToolTakesTheCheckOutputAndUsesItsPatch) {
  const auto urls = served.onNginx();
  const std::string offer =
      "{\"critical\":false,\"delta\":{\"bytes\":" + std::to_string(patch.size()) +
      ",\"from\":\"1.0.0\",\"sha256\":\"" + patchSha + "\",\"url\":\"" + onNginx(fetched::patch) +
      "\"},\"feedExpires\":\"2026-12-24T10:00:00Z\",\"feedSerial\":1,\"imageBytes\":1200000,"
      "\"imageSha256\":\"" +
      served.release.sha256 + "\",\"imageUrl\":\"" + urls[2] + "\",\"manifestUrl\":\"" + urls[0] +
      "\",\"notesUrl\":\"\",\"signatureUrl\":\"" + urls[1] + "\",\"version\":\"1.1.0\"}\n";
  writeFile(temp.path + "/offer.json", offer);
  const processResult run =
      runProgram({std::string(BOOTSTRAP_TEST_INSTALLED_BIN) + "/holvirac-update", "download",
                  "--data", data, "--offer", temp.path + "/offer.json", "--ca-file", caFile()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"attempts\":0,\"delta\":{\"reason\":\"\",\"received\":" +
                         std::to_string(patch.size()) + ",\"used\":true},\"directory\":\"" +
                         downloadDirectory() + "\",\"received\":0,\"resumedFrom\":0}\n");
  EXPECT_EQ(readFile(downloadDirectory() + "/update.dmg"), served.release.image);
}

}  // namespace
