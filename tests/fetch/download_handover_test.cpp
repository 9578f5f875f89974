// The hand-over of a complete download into a job, and the clearing of download
// directories that no download holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "download_support.h"
#include "primitives/folder_lock.h"
#include "support/fixtures.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;

struct HandOverTest : ::testing::Test {
  TempDir temp;
  std::string data = temp.path + "/data";
  // A real installed bundle: job creation checks it as the bootstrap would.
  std::string app = makeBundle(temp.path + "/Applications/Holvirac.app", "1.0.0");
  signedRelease release = makeRelease("1.1.0", 1200000);
  releaseServer server;
  std::string directory;

  void SetUp() override {
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    server.publish(release);
    downloadCall call(data, release, server);
    hvu_download result{};
    hvu_error error{};
    ASSERT_EQ(call.run(result, error), HVU_OK) << error.message;
    directory = result.directory;
  }

  // A download directory of another release that a canceled download left.
  std::string leftPartial(const std::string& version) {
    const std::string path = data + "/updates/downloads/" + version + "-" + std::string(64, 'a');
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    writeFile(path + "/update.dmg.partial", "part");
    return path;
  }
};

TEST_F(HandOverTest, CompleteDownloadBecomesAJobAndEndedDownloadsGo) {
  const std::string stale = leftPartial("1.0.5");
  const std::string running = leftPartial("1.0.6");
  const int held = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  hvu_job job{};
  hvu_error error{};
  ASSERT_EQ(
      hvu_create_job_from_download(data.c_str(), app.c_str(), directory.c_str(), &job, &error),
      HVU_OK)
      << error.message;
  ::close(held);
  EXPECT_EQ(std::string(job.directory), data + "/updates/mac/" + job.id);
  EXPECT_EQ(readFile(std::string(job.directory) + "/update.dmg"), release.image);
  EXPECT_EQ(readFile(std::string(job.directory) + "/manifest.json"), release.manifest);
  EXPECT_EQ(readFile(std::string(job.directory) + "/manifest.sig"), release.signature);
  EXPECT_TRUE(exists(std::string(job.directory) + "/job.json"));
  EXPECT_FALSE(exists(directory));
  EXPECT_FALSE(exists(stale));
  EXPECT_TRUE(exists(running + "/update.dmg.partial"));
}

TEST_F(HandOverTest, OnlyACompleteVerifiedDownloadIsHandedOver) {
  struct row {
    const char* name;
    std::function<std::string(HandOverTest&)> prepare;  // gives the directory to hand over
    std::string error;
  };
  const row rows[] = {
      {"partial download", [](HandOverTest& t) { return t.leftPartial("1.0.5"); },
       "download not complete: DATA/updates/downloads/1.0.5-" + std::string(64, 'a')},
      {"outside the downloads folder", [](HandOverTest& t) { return t.data + "/updates/mac"; },
       "not a download directory of DATA: DATA/updates/mac"},
      {"through ..", [](HandOverTest& t) { return t.directory + "/../../mac"; },
       "not a download directory of DATA: DOWNLOAD/../../mac"},
      {"image changed after verification",
       [](HandOverTest& t) {
         EXPECT_EQ(::truncate((t.directory + "/update.dmg").c_str(), 1000000), 0);
         return t.directory;
       },
       "download record does not match its files"},
      {"image replaced after verification by other bytes of the same size",
       [](HandOverTest& t) {
         std::string image = readFile(t.directory + "/update.dmg");
         image[image.size() / 2] = static_cast<char>(image[image.size() / 2] ^ 1);
         writeFile(t.directory + "/update.dmg", image, 0600);
         return t.directory;
       },
       "download record does not match its files"},
      {"manifest replaced after verification",
       [](HandOverTest& t) {
         const signedRelease other = makeRelease("1.1.0", 1200000, 9);
         writeFile(t.directory + "/manifest.json", other.manifest);
         writeFile(t.directory + "/manifest.sig", other.signature);
         return t.directory;
       },
       "download record does not match its files"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir fresh;
    data = fresh.path + "/data";
    SetUp();
    const std::string given = r.prepare(*this);
    std::string expected = r.error;
    if (auto at = expected.find("DOWNLOAD"); at != std::string::npos)
      expected.replace(at, 8, directory);
    while (expected.find("DATA") != std::string::npos)
      expected.replace(expected.find("DATA"), 4, data);
    hvu_job job{};
    hvu_error error{};
    EXPECT_EQ(hvu_create_job_from_download(data.c_str(), app.c_str(), given.c_str(), &job, &error),
              HVU_REFUSED);
    EXPECT_EQ(error.message, expected);
    EXPECT_FALSE(exists(data + "/updates/mac")) << "no job directory made";
    EXPECT_TRUE(exists(directory + "/update.dmg"));
  }
}

// A download still running is a busy answer, told apart from a refusal.
TEST_F(HandOverTest, DownloadStillHeldIsNotHandedOver) {
  const int held = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  hvu_job job{};
  hvu_error error{};
  EXPECT_EQ(
      hvu_create_job_from_download(data.c_str(), app.c_str(), directory.c_str(), &job, &error),
      HVU_BUSY);
  ::close(held);
  EXPECT_STREQ(error.message, "another download of this update is in progress");
  EXPECT_TRUE(exists(directory + "/update.dmg"));
  EXPECT_FALSE(exists(data + "/updates/mac"));
}

// The kept base of the update at work belongs to it until its run has ended: another
// instance's ordinary clean-up leaves it, and so does its hand-over of the same release that
// is refused while the run holds the application's folder. Once the run has ended and it is
// not the installed version's, the clean-up removes it.
TEST_F(HandOverTest, AnotherInstanceLeavesTheBaseOfTheUpdateAtWork) {
  hvu_job job{};
  hvu_error error{};
  ASSERT_EQ(
      hvu_create_job_from_download(data.c_str(), app.c_str(), directory.c_str(), &job, &error),
      HVU_OK)
      << error.message;
  const std::string base = data + "/updates/base/1.1.0.dmg";
  ASSERT_EQ(readFile(base), release.image);
  writeFile(data + "/updates/base/0.9.0.dmg", "an older base");

  hvu_clear_report report{};
  ASSERT_EQ(hvu_clear_ended_jobs(data.c_str(), app.c_str(), &report, &error), HVU_OK)
      << error.message;
  EXPECT_TRUE(exists(base)) << "removed by an ordinary clean-up";
  EXPECT_FALSE(exists(data + "/updates/base/0.9.0.dmg"));

  auto run = bootstrap::lockApplicationFolder(temp.path + "/Applications");
  ASSERT_TRUE(run) << run.error().message;
  downloadCall again(data, release, server);
  hvu_download second{};
  ASSERT_EQ(again.run(second, error), HVU_OK) << error.message;
  hvu_job refused{};
  EXPECT_EQ(
      hvu_create_job_from_download(data.c_str(), app.c_str(), second.directory, &refused, &error),
      HVU_REFUSED);
  EXPECT_STREQ(error.message, "another update of this application is in progress");
  EXPECT_EQ(readFile(base), release.image) << "removed by a refused hand-over";
  run->reset();

  writeFile(std::string(job.directory) + "/error", "update canceled");
  ASSERT_EQ(hvu_clear_ended_jobs(data.c_str(), app.c_str(), &report, &error), HVU_OK)
      << error.message;
  EXPECT_FALSE(exists(base));
}

}  // namespace

namespace {

using namespace testing_support;

// The clear of ended jobs removes the idle downloads of releases the installed application
// can no longer take (its own version and older); newer ones, and one that is held, stay.
TEST_F(HandOverTest, ClearOfEndedJobsRemovesDownloadsNoLongerNeeded) {
  const std::string older = leftPartial("0.9.0");
  const std::string installed = leftPartial("1.0.0");
  const std::string held = leftPartial("0.9.1");
  const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  hvu_clear_report report{};
  hvu_error error{};
  EXPECT_EQ(hvu_clear_ended_jobs(data.c_str(), app.c_str(), &report, &error), HVU_OK)
      << error.message;
  ::close(lock);
  EXPECT_FALSE(exists(older));
  EXPECT_FALSE(exists(installed));
  EXPECT_TRUE(exists(held + "/update.dmg.partial"));
  EXPECT_TRUE(exists(directory + "/update.dmg"));
}

}  // namespace
