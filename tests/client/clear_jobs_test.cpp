// Clearing ended jobs and stale sibling bundles, with no bootstrap running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "holvirac/update_client.h"
#include "job_tree.h"
#include "primitives/folder_lock.h"
#include "test_support.h"
#include "update_sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

const std::string kOther = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// A data directory with job directories and an application folder with sibling bundles.
struct leftovers {
  TempDir tmp;
  std::string data = tmp.path + "/data";
  std::string jobs = data + "/updates/mac";
  std::string apps = tmp.path + "/Applications";
  std::string app = apps + "/Holvirac.app";

  leftovers() {
    fs::create_directories(jobs);
    makeBundle(app, "1.0.0");
    // An ended run, and one whose bootstrap no longer runs (no "error").
    fs::create_directories(jobs + "/" + kJobId);
    writeFile(jobs + "/" + kJobId + "/error", "update canceled");
    fs::create_directories(jobs + "/" + kOther);
    writeFile(jobs + "/" + kOther + "/job.json", jobJson(kOther, app, data, 2));
    writeFile(jobs + "/failure.json", R"({"reason":"startup_failed","version":"1.1.0"})");
    // Not job directories: another name, a link with a job's name, a file.
    fs::create_directories(jobs + "/keep-me");
    fs::create_directory_symlink(apps, jobs + "/2a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    writeFile(jobs + "/3a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "");
    for (const char* kind : {"staging", "previous", "failed"}) {
      fs::create_directories(sibling(kind) + "/Contents");
      fs::create_directory_symlink(apps, sibling(kind) + "/Contents/outside");
    }
    // Not siblings of this application: another product, a bad ID, a link.
    fs::create_directories(apps + "/.Other-staging-" + kJobId + ".app");
    fs::create_directories(apps + "/.Holvirac-staging-" + kJobId + "x.app");
    fs::create_directory_symlink(app, apps + "/.Holvirac-failed-" + kOther + ".app");
  }
  std::string sibling(const std::string& kind) const {
    return apps + "/.Holvirac-" + kind + "-" + kJobId + ".app";
  }
  hvu_status clear(hvu_clear_report& report, hvu_error& error) const {
    return hvu_clear_ended_jobs(data.c_str(), app.c_str(), &report, &error);
  }
};

TEST(ClearEndedJobs, RemovesEndedJobsAndStaleSiblingsBesideAHealthyBundle) {
  leftovers l;
  const std::string installed = treeSnapshot(l.app);
  hvu_clear_report report;
  hvu_error error;
  ASSERT_EQ(l.clear(report, error), HVU_OK) << error.message;
  EXPECT_EQ(report.jobs_removed, 2);
  EXPECT_EQ(report.jobs_kept, 0);
  EXPECT_EQ(report.bundles_removed, 3);
  EXPECT_STREQ(report.note, "");
  EXPECT_FALSE(exists(l.jobs + "/" + kJobId));
  EXPECT_FALSE(exists(l.jobs + "/" + kOther));
  for (const char* kind : {"staging", "previous", "failed"}) EXPECT_FALSE(exists(l.sibling(kind)));
  for (const std::string& kept : {l.jobs + "/failure.json", l.jobs + "/keep-me",
                                  l.jobs + "/2a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                                  l.jobs + "/3a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                                  l.apps + "/.Other-staging-" + kJobId + ".app",
                                  l.apps + "/.Holvirac-staging-" + kJobId + "x.app",
                                  l.apps + "/.Holvirac-failed-" + kOther + ".app"})
    EXPECT_TRUE(exists(kept)) << kept;
  EXPECT_EQ(treeSnapshot(l.app), installed) << "links inside siblings were not followed";

  ASSERT_EQ(l.clear(report, error), HVU_OK) << "nothing left is nothing to do";
  EXPECT_EQ(report.jobs_removed + report.bundles_removed, 0);
}

// A running bootstrap holds the folder that holds App; a job naming App with a trailing "/"
// belongs to the same folder and is left alone.
TEST(ClearEndedJobs, KeepsAJobWhoseFolderARunHolds) {
  leftovers l;
  const std::string running = "4a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  fs::create_directories(l.jobs + "/" + running);
  writeFile(l.jobs + "/" + running + "/job.json", jobJson(running, l.app + "/", l.data, 2));
  auto held = bootstrap::lockFolder(l.apps);
  ASSERT_TRUE(held) << held.error().message;
  hvu_clear_report report;
  hvu_error error;
  ASSERT_EQ(l.clear(report, error), HVU_OK) << error.message;
  EXPECT_EQ(report.jobs_removed, 1) << "the job with \"error\" has ended";
  EXPECT_EQ(report.jobs_kept, 2);
  EXPECT_TRUE(exists(l.jobs + "/" + running + "/job.json"));
  EXPECT_TRUE(exists(l.jobs + "/" + kOther + "/job.json"));
  EXPECT_TRUE(exists(l.sibling("staging"))) << "a running update owns its siblings";
}

// Without a complete bundle at App, a sibling may be the only copy of the application, and
// the job directories tell what happened.
TEST(ClearEndedJobs, TouchesNothingUnlessTheBundleIsHealthy) {
  struct row {
    const char* name;
    std::function<void(const leftovers&)> spoil;
    std::string note;
  };
  const std::vector<row> rows = {
      {"missing", [](const leftovers& l) { fs::remove_all(l.app); },
       "nothing removed: installed application missing"},
      {"a link to a bundle",
       [](const leftovers& l) {
         fs::rename(l.app, l.apps + "/Elsewhere.app");
         fs::create_directory_symlink(l.apps + "/Elsewhere.app", l.app);
       },
       "nothing removed: installed application is not a directory"},
      {"no executable", [](const leftovers& l) { fs::remove(l.app + "/Contents/MacOS/Holvirac"); },
       "nothing removed: installed application has no executable"},
      {"executable not executable",
       [](const leftovers& l) {
         fs::permissions(l.app + "/Contents/MacOS/Holvirac", fs::perms(0644));
       },
       "nothing removed: installed application has no executable"},
      {"another identifier",
       [](const leftovers& l) {
         fs::remove_all(l.app);
         bundleOptions options;
         options.identifier = "com.holvirac.other";
         makeBundle(l.app, "1.0.0", options);
       },
       "nothing removed: installed application identifier unexpected"},
      {"no Info.plist", [](const leftovers& l) { fs::remove(l.app + "/Contents/Info.plist"); },
       "nothing removed: installed application identifier unexpected"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    leftovers l;
    r.spoil(l);
    const std::string before = treeSnapshot(l.tmp.path);
    hvu_clear_report report;
    hvu_error error;
    ASSERT_EQ(l.clear(report, error), HVU_OK) << error.message;
    EXPECT_EQ(std::string(report.note), r.note);
    EXPECT_EQ(report.bundles_removed + report.jobs_removed + report.jobs_kept, 0);
    EXPECT_EQ(treeSnapshot(l.tmp.path), before);
  }
}

TEST(ClearEndedJobs, RefusesPathsItCannotUse) {
  leftovers l;
  hvu_clear_report report;
  hvu_error error;
  EXPECT_EQ(hvu_clear_ended_jobs("data", l.app.c_str(), &report, &error), HVU_REFUSED);
  EXPECT_STREQ(error.message, "invalid data directory");
  const std::string other = l.apps + "/Other.app";
  EXPECT_EQ(hvu_clear_ended_jobs(l.data.c_str(), other.c_str(), &report, &error), HVU_REFUSED);
  EXPECT_STREQ(error.message, "invalid application path");
  EXPECT_TRUE(exists(l.jobs + "/" + kJobId));
}

}  // namespace
