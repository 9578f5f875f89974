// Updates driven through the client library by the test application, against the installed
// bootstrap: the job made from downloaded files, the detached start, the hand-off, readiness,
// the rollback with the failed-version answer, a cancel, and clearing around a running job.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "holvirac/update_client.h"
#include "primitives/folder_lock.h"
#include "update_sandbox.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// The running application, holding downloaded files, that updates itself through the library.
struct libraryUpdate {
  updateSandbox box;
  std::string downloads;  // manifest.json, manifest.sig, update.dmg as downloaded
  std::string id;         // the job the library made
  pid_t bootstrap = -1;

  libraryUpdate() {
    jobOptions job;
    job.data = box.root + "/download";
    job.id = kJobId;
    job.app = box.app;
    job.parent = 2;
    job.image = box.image;
    job.version = box.options.targetVersion;
    downloads = makeJob(job);
    fs::remove(downloads + "/job.json");
  }
  ~libraryUpdate() {
    if (bootstrap > 0 && !ended()) ::kill(bootstrap, SIGKILL);
  }

  // Starts the application with `--update`; returns once the bootstrap has been started.
  void start(const std::string& handOff, const std::map<std::string, std::string>& extra = {}) {
    auto env = box.environment(extra);
    env["HOLVIRAC_TEST_HANDOFF"] = handOff;
    box.parent = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{box.app + "/Contents/MacOS/Holvirac", "--update",
                                 bootstrapProgram(), box.data, downloads + "/manifest.json",
                                 downloads + "/manifest.sig", downloads + "/update.dmg"},
        env, box.apps, output());
    ASSERT_TRUE(box.waitFor([&] { return !box.appLogLines("bootstrap started").empty(); }, 60))
        << readFile(output());
    const std::string line = box.appLogLines("bootstrap started")[0];
    bootstrap = static_cast<pid_t>(std::stol(line.substr(line.find("pid=", 10) + 4)));
    id = line.substr(line.find(" id=") + 4);
    box.id = id;
    box.directory = box.data + "/updates/mac/" + id;
  }

  // The bootstrap is not the test's child: it has ended when no process, or only a zombie
  // waiting for its new parent, has its ID.
  bool ended() const { return processGone(bootstrap); }
  bool waitEnd() const {
    return box.waitFor([&] { return ended(); }, 180);
  }

  // What the bootstrap and the application wrote on standard error and output.
  std::string output() const { return box.root + "/application.out"; }
  std::string failureRecord() const {
    const std::string path = box.data + "/updates/mac/failure.json";
    return exists(path) ? readFile(path) : "(none)";
  }
};

TEST(LibraryUpdate, FullUpdate) {
  libraryUpdate u;
  u.start("now");
  ASSERT_TRUE(u.waitEnd());
  EXPECT_EQ(readFile(u.output()), "");
  EXPECT_EQ(updateSandbox::bundleVersion(u.box.app), "1.1.0");
  EXPECT_FALSE(exists(u.box.directory)) << "removed after success";
  for (const char* kind : {"staging", "previous", "failed"})
    EXPECT_FALSE(exists(u.box.sibling(kind))) << kind;
  EXPECT_EQ(u.failureRecord(), "(none)");
  EXPECT_EQ(u.box.appLogLines("commit written version=1.1.0").size(), 1u);
  EXPECT_EQ(u.box.appLogLines("ready written version=1.1.0").size(), 1u);
  EXPECT_EQ(u.box.appLogLines("args=--holvirac-update-ticket=" + u.id).size(), 1u);
  for (const char* name : {"manifest.json", "manifest.sig", "update.dmg"})
    EXPECT_FALSE(exists(u.downloads + "/" + name)) << name << " was moved into the job";
  EXPECT_TRUE(mountsUnder(u.box.root).empty());
}

TEST(LibraryUpdate, RollbackAndTheFailedVersionAnswer) {
  libraryUpdate u;
  u.start("now", {{"HOLVIRAC_TEST_READY", "exit-without"}});
  ASSERT_TRUE(u.waitEnd());
  EXPECT_EQ(readFile(u.output()), "bootstrap failed: updated application exited before ready\n");
  EXPECT_EQ(updateSandbox::bundleVersion(u.box.app), "1.0.0");
  EXPECT_EQ(u.failureRecord(), R"({"reason":"startup_failed","version":"1.1.0"})");
  // The old application, started again, reads the record through the library.
  ASSERT_TRUE(u.box.waitFor([&] { return !u.box.appLogLines("failure record").empty(); }, 30));
  EXPECT_NE(u.box.appLogLines("failure record")[0].find(
                "failure record reason=startup_failed version=1.1.0 offer-again=no running=1.0.0"),
            std::string::npos)
      << u.box.appLogLines("failure record")[0];
  int failed = -1;
  hvu_error error;
  ASSERT_EQ(hvu_version_failed(u.box.data.c_str(), "1.1.0", &failed, &error), HVU_OK);
  EXPECT_EQ(failed, 1);
  ASSERT_EQ(hvu_version_failed(u.box.data.c_str(), "1.2.0", &failed, &error), HVU_OK);
  EXPECT_EQ(failed, 0);

  // The ended job and nothing else goes with a clear.
  EXPECT_EQ(readFile(u.box.directory + "/error"), "updated application exited before ready");
  hvu_clear_report report;
  ASSERT_EQ(hvu_clear_ended_jobs(u.box.data.c_str(), u.box.app.c_str(), &report, &error), HVU_OK)
      << error.message;
  EXPECT_EQ(report.jobs_removed, 1);
  EXPECT_FALSE(exists(u.box.directory));
  EXPECT_EQ(updateSandbox::bundleVersion(u.box.app), "1.0.0");
  EXPECT_TRUE(exists(u.box.data + "/updates/mac/failure.json"));
}

TEST(LibraryUpdate, Cancel) {
  libraryUpdate u;
  u.start("cancel");
  ASSERT_TRUE(u.waitEnd());
  EXPECT_EQ(readFile(u.output()), "bootstrap failed: update canceled\n");
  EXPECT_EQ(treeSnapshot(u.box.app), u.box.installedSnapshot);
  EXPECT_FALSE(exists(u.box.sibling("staging")));
  EXPECT_EQ(u.failureRecord(), "(none)");
  ASSERT_TRUE(u.box.waitFor([&] { return !u.box.appLogLines("error seen:").empty(); }, 30));
  EXPECT_TRUE(u.box.appLogLines("error seen: update canceled").size() == 1u);
  EXPECT_TRUE(mountsUnder(u.box.root).empty());
}

TEST(LibraryUpdate, ClearLeavesARunningJobAlone) {
  libraryUpdate u;
  u.start("never");  // prepared, then the application quits without handing off
  ASSERT_TRUE(u.box.waitFor([&] { return exists(u.box.directory + "/prepared"); }));
  // The bootstrap holds its application folder's lock during the run; where it does not
  // take it itself, the test holds it for it.
  auto held = bootstrap::lockApplicationFolder(u.box.apps);
  ASSERT_TRUE(held || held.error().message == bootstrap::folderLockHeld);

  const std::string ended = u.box.data + "/updates/mac/1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  fs::create_directories(ended);
  writeFile(ended + "/error", "update canceled");
  const std::string stale =
      u.box.apps + "/.Holvirac-previous-1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.app";
  fs::create_directories(stale + "/Contents");
  const std::string running = treeSnapshot(u.box.directory);

  hvu_clear_report report;
  hvu_error error;
  ASSERT_EQ(hvu_clear_ended_jobs(u.box.data.c_str(), u.box.app.c_str(), &report, &error), HVU_OK)
      << error.message;
  EXPECT_EQ(report.jobs_removed, 1);
  EXPECT_EQ(report.jobs_kept, 1);
  EXPECT_EQ(report.bundles_removed, 0);
  EXPECT_STREQ(report.note,
               "sibling bundles left in place: another update of this application is in progress");
  EXPECT_FALSE(exists(ended));
  EXPECT_TRUE(exists(stale));
  EXPECT_TRUE(exists(u.box.sibling("staging")));
  EXPECT_EQ(treeSnapshot(u.box.directory), running);

  // Once the run has ended (no hand-off), its job goes; the previous bundle stays, since
  // no job tells that the run which left it reached "ready".
  if (held) held->reset();
  ASSERT_TRUE(u.waitEnd());
  EXPECT_EQ(readFile(u.output()), "bootstrap failed: application hand-off not confirmed\n");
  ASSERT_EQ(hvu_clear_ended_jobs(u.box.data.c_str(), u.box.app.c_str(), &report, &error), HVU_OK)
      << error.message;
  EXPECT_EQ(report.jobs_removed, 1);
  EXPECT_EQ(report.bundles_removed, 0);
  EXPECT_EQ(report.bundles_kept, 1);
  EXPECT_EQ(std::string(report.kept_note),
            "previous version kept at " + stale +
                ": the update that replaced it was not confirmed to start");
  EXPECT_STREQ(report.note, "");
  EXPECT_FALSE(exists(u.box.directory));
  EXPECT_TRUE(exists(stale));
  EXPECT_EQ(treeSnapshot(u.box.app), u.box.installedSnapshot);
}

}  // namespace
}  // namespace testing_support
