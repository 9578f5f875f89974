// A whole update through the library against nginx and the installed bootstrap: the test
// application checks the publisher's signed feed, downloads the release it offers (at once,
// or quitting half-way and continuing on its next start), makes the job from the download,
// starts the bootstrap and hands off; the relaunched version confirms.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../verify/signing_support.h"
#include "holvirac/update_client.h"
#include "https_server.h"
#include "test_support.h"
#include "update_sandbox.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

std::string installed(const char* program) {
  return std::string(BOOTSTRAP_TEST_INSTALLED_BIN) + "/" + program;
}

void publish(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), installed("update-publisher"));
  auto result = runProgram(arguments);
  ASSERT_EQ(result.exitCode, 0) << result.err;
}

// The sandbox's image as release 1.1.0 with its signed manifest, and a signed feed offering
// it to every install on stable, in a directory of nginx's root named for the sandbox.
// Returns the feed's URL; the directory goes when `served` does.
struct servedRelease {
  std::string directory;
  ~servedRelease() {
    std::error_code ignored;
    if (!directory.empty()) fs::remove_all(directory, ignored);
  }
};

// With `deltaFrom`, the image of 1.0.0: the feed also lists the publisher's patch from it.
std::string published(const updateSandbox& box, servedRelease& served,
                      const std::string& deltaFrom = "") {
  const std::string name = "feed-update-" + fs::path(box.root).filename().string();
  const std::string dir = documentRoot() + "/" + name;
  served.directory = dir;
  const std::string key =
      std::string(BOOTSTRAP_TEST_SOURCE_DIR) + "/test-keys/update-test-private.pem";
  fs::create_directories(dir + "/1.1.0");
  fs::copy_file(box.image, dir + "/1.1.0/Holvirac-1.1.0-macOS-x64.dmg");
  publish({"manifest", "--version", "1.1.0", "--out", dir + "/1.1.0/manifest.json", "--image",
           "x64=" + dir + "/1.1.0/Holvirac-1.1.0-macOS-x64.dmg"});
  publish({"sign", "--key", key, "--manifest", dir + "/1.1.0/manifest.json", "--out",
           dir + "/1.1.0/manifest.sig"});
  std::string deltas;
  if (!deltaFrom.empty()) {
    const std::string patch = dir + "/1.1.0/from-1.0.0.zst";
    publish({"delta", "--from", deltaFrom, "--to", box.image, "--out", patch});
    deltas = R"(, "deltas": [{"from": "1.0.0", "url": "1.1.0/from-1.0.0.zst", "bytes": )" +
             std::to_string(fs::file_size(patch)) + R"(, "sha256": ")" +
             sha256Hex(readFile(patch)) + R"("}])";
  }
  writeFile(dir + "/releases.json",
            R"({"releases": [{"version": "1.1.0", "channel": "stable", "rollout": 100,
  "manifestUrl": "1.1.0/manifest.json", "signatureUrl": "1.1.0/manifest.sig",
  "imageUrl": "1.1.0/Holvirac-1.1.0-macOS-x64.dmg", "manifestFile": ")" +
                dir + R"(/1.1.0/manifest.json")" + deltas + "}]}");
  publish(
      {"feed", "--releases", dir + "/releases.json", "--out", dir + "/feed.json", "--key", key});
  return baseUrl() + "/" + name + "/feed.json";
}

// One start of the installed application updating itself from the feed; its exit status.
int updateFromFeed(const updateSandbox& box, const std::string& feedUrl, const std::string& output,
                   const std::map<std::string, std::string>& extra = {}) {
  BackgroundProcess application({box.app + "/Contents/MacOS/Holvirac", "--update-from-feed",
                                 bootstrapProgram(), box.data, feedUrl, caFile()},
                                box.environment(extra), box.apps, output);
  auto status = application.waitExit(std::chrono::minutes(3));
  if (!status) {
    application.signal(SIGKILL);
    return -1;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The bootstrap the application started is not the test's child: it has ended when no
// process, or only a zombie waiting for its new parent, has its ID.
bool bootstrapEnded(const updateSandbox& box) {
  auto lines = box.appLogLines("bootstrap started pid=");
  if (lines.empty()) return true;
  const std::string& line = lines[0];
  return processGone(static_cast<pid_t>(std::stol(line.substr(line.find("pid=", 10) + 4))));
}

TEST(FeedUpdate, ChecksDownloadsAndUpdatesThroughTheLibrary) {
  struct row {
    const char* name;
    bool quitHalfWay;
  };
  for (const row& r : {row{"downloaded at once", false}, row{"quit half-way, continued", true}}) {
    SCOPED_TRACE(r.name);
    updateSandbox box;
    servedRelease served;
    const std::string feedUrl = published(box, served);
    const std::int64_t size = static_cast<std::int64_t>(fs::file_size(box.image));

    std::int64_t kept = 0;
    if (r.quitHalfWay) {
      ASSERT_EQ(
          updateFromFeed(box, feedUrl, box.root + "/first.out", {{"HOLVIRAC_TEST_QUIT_AT", "50"}}),
          4)
          << readFile(box.root + "/first.out");
      auto tally = box.appLogLines("download resumed_from=");
      ASSERT_EQ(tally.size(), 1u);
      kept = std::stoll(tally[0].substr(tally[0].find("received=") + 9));
      EXPECT_GE(kept, size / 2);
      EXPECT_LT(kept, size);
      EXPECT_NE(tally[0].find("download resumed_from=0 received="), std::string::npos) << tally[0];
      // Nothing handed over: the installed version stays, no job, the partial file kept.
      EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.0.0");
      EXPECT_FALSE(exists(box.data + "/updates/mac"));
      std::vector<std::string> partials;
      for (const auto& entry : fs::recursive_directory_iterator(box.data + "/updates/downloads"))
        if (entry.path().filename() == "update.dmg.partial") partials.push_back(entry.path());
      ASSERT_EQ(partials.size(), 1u);
      EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(partials[0])), kept);
    }

    const std::string output = box.root + "/update.out";
    ASSERT_EQ(updateFromFeed(box, feedUrl, output), 0) << readFile(output);
    ASSERT_TRUE(box.waitFor([&] { return bootstrapEnded(box); }, 180));
    auto tally = box.appLogLines("download resumed_from=");
    ASSERT_EQ(tally.size(), r.quitHalfWay ? 2u : 1u);
    EXPECT_NE(tally.back().find("download resumed_from=" + std::to_string(kept) +
                                " received=" + std::to_string(size - kept) + " image_requests=1"),
              std::string::npos)
        << tally.back();
    EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.1.0");
    EXPECT_EQ(box.appLogLines("commit written version=1.1.0").size(), 1u);
    EXPECT_EQ(box.appLogLines("ready written version=1.1.0").size(), 1u);
    EXPECT_TRUE(fs::is_empty(box.data + "/updates/downloads")) << "handed over and removed";
    EXPECT_TRUE(mountsUnder(box.root).empty());
    const std::string stdoutText = readFile(output);
    EXPECT_NE(
        stdoutText.find("check: feed serial 1 offers 1.1.0, " + std::to_string(size) + " bytes"),
        std::string::npos)
        << stdoutText;
    EXPECT_NE(stdoutText.find("download: " + std::to_string(size) + " of " + std::to_string(size) +
                              " bytes (100%)"),
              std::string::npos);
  }
}

// The application keeps the image it was installed from as its base; the feed lists a patch
// from it; the update fetches the patch alone, and the rebuilt image installs and confirms.
TEST(FeedUpdate, ADeltaFromTheKeptBaseInstallsAndConfirms) {
  updateSandbox box;
  const std::string oldRoot = box.root + "/old-root";
  fs::create_directories(oldRoot);
  makeBundle(oldRoot + "/Holvirac.app", "1.0.0");
  const std::string oldImage = makeImage(box.root + "/old.img", oldRoot);
  fs::create_directories(box.data + "/updates/base");
  fs::copy_file(oldImage, box.data + "/updates/base/1.0.0.dmg");
  writeFile(box.data + "/updates/base/1.0.0.record",
            "1.0.0\n" + std::to_string(fs::file_size(oldImage)) + "\n" +
                sha256Hex(readFile(oldImage)) + "\n");
  servedRelease served;
  const std::string feedUrl = published(box, served, oldImage);
  const std::int64_t patchBytes =
      static_cast<std::int64_t>(fs::file_size(served.directory + "/1.1.0/from-1.0.0.zst"));
  const std::int64_t size = static_cast<std::int64_t>(fs::file_size(box.image));

  const std::string output = box.root + "/update.out";
  ASSERT_EQ(updateFromFeed(box, feedUrl, output), 0) << readFile(output);
  ASSERT_TRUE(box.waitFor([&] { return bootstrapEnded(box); }, 180));
  auto tally = box.appLogLines("download resumed_from=");
  ASSERT_EQ(tally.size(), 1u);
  EXPECT_NE(tally[0].find("received=0 image_requests=0 delta_used=1 delta_received=" +
                          std::to_string(patchBytes) + " image_bytes=" + std::to_string(size)),
            std::string::npos)
      << tally[0];
  EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.1.0");
  EXPECT_EQ(box.appLogLines("ready written version=1.1.0").size(), 1u);
  // The rebuilt image is the next base; once 1.1.0 runs, the base of 1.0.0 goes.
  EXPECT_EQ(readFile(box.data + "/updates/base/1.1.0.dmg"), readFile(box.image));
  hvu_clear_report report{};
  hvu_error error{};
  ASSERT_EQ(hvu_clear_ended_jobs(box.data.c_str(), box.app.c_str(), &report, &error), HVU_OK)
      << error.message;
  EXPECT_FALSE(exists(box.data + "/updates/base/1.0.0.dmg"));
  EXPECT_TRUE(exists(box.data + "/updates/base/1.1.0.dmg"));
}

}  // namespace
}  // namespace testing_support
