// Clearing ended jobs and stale sibling bundles: what proves a run ended, what is kept,
// linked layouts, and a second instance of the application clearing while a job is made,
// right after its start, and under a failing system call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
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

std::string errnoName(int err) { return err == EIO ? "EIO" : "EACCES"; }

const std::string kOther = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kEnded = "5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kFresh = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Dates `path` and everything below it `hours` back, links themselves.
void dateBack(const std::string& path, int hours = 2) {
  std::vector<std::string> all = {path};
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) all.push_back(entry.path());
  }
  const timespec then{std::time(nullptr) - hours * 3600, 0};
  const timespec times[2] = {then, then};
  for (const std::string& one : all)
    ASSERT_EQ(::utimensat(AT_FDCWD, one.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << one;
}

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
    // A failed run that had reached "ready" before it failed; a run whose end the watcher
    // recorded; a quiet job whose bootstrap no longer runs; a job just started.
    fs::create_directories(jobs + "/" + kJobId);
    writeFile(jobs + "/" + kJobId + "/prepared", "1.1.0");
    writeFile(jobs + "/" + kJobId + "/ready", "1.1.0");
    writeFile(jobs + "/" + kJobId + "/error", "could not remove the previous bundle");
    fs::create_directories(jobs + "/" + kEnded);
    writeFile(jobs + "/" + kEnded + "/job.json", jobJson(kEnded, app, data, 2));
    writeFile(jobs + "/" + kEnded + "/bootstrap.end", "exit 1");
    fs::create_directories(jobs + "/" + kOther);
    writeFile(jobs + "/" + kOther + "/job.json", jobJson(kOther, app, data, 2));
    dateBack(jobs + "/" + kOther);
    fs::create_directories(jobs + "/" + kFresh);
    writeFile(jobs + "/" + kFresh + "/job.json", jobJson(kFresh, app, data, 2));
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
  std::string job(const std::string& id) const { return jobs + "/" + id; }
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
  EXPECT_EQ(report.jobs_removed, 3);
  EXPECT_EQ(report.jobs_kept, 1) << "the job just started";
  EXPECT_EQ(report.bundles_removed, 3) << "the previous bundle's run had reached \"ready\"";
  EXPECT_EQ(report.bundles_kept, 0);
  EXPECT_STREQ(report.note, "");
  EXPECT_STREQ(report.kept_note, "");
  for (const std::string& id : {std::string(kJobId), kEnded, kOther})
    EXPECT_FALSE(exists(l.job(id))) << id;
  EXPECT_TRUE(exists(l.job(kFresh) + "/job.json"));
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

// A job with no "error" and no end record ended only when it has been quiet for the
// hour that bounds a run and its bootstrap cannot be at work on it.
TEST(ClearEndedJobs, RemovesAQuietJobOnlyWhenNoBootstrapCanBeAtWork) {
  struct row {
    const char* name;
    std::function<void(const std::string& job, const leftovers& l)> make;
    bool datedBack;  // the job directory and all it holds dated two hours back
    bool removed;
  };
  const std::vector<row> rows = {
      {"quiet, no job file", [](const std::string&, const leftovers&) {}, true, true},
      {"quiet, a job file the bootstrap refuses",
       [](const std::string& job, const leftovers&) { writeFile(job + "/job.json", "{"); }, true,
       true},
      {"quiet, its application's folder free",
       [](const std::string& job, const leftovers& l) {
         writeFile(job + "/job.json", jobJson(kFresh, l.app, l.data, 2));
       },
       true, true},
      {"changed within the hour: one fresh entry",
       [](const std::string& job, const leftovers& l) {
         writeFile(job + "/job.json", jobJson(kFresh, l.app, l.data, 2));
         dateBack(job);
         writeFile(job + "/status.json", R"({"phase":"verifying"})");
       },
       false, false},
      // Fresh, so kept unless the directory were taken for the proof of an end.
      {"an \"error\" that is a directory is no evidence",
       [](const std::string& job, const leftovers& l) {
         writeFile(job + "/job.json", jobJson(kFresh, l.app, l.data, 2));
         fs::create_directory(job + "/error");
       },
       false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    leftovers l;
    const std::string job = l.job(kFresh);
    fs::remove_all(job);
    fs::create_directory(job);
    r.make(job, l);
    if (r.datedBack) dateBack(job);
    hvu_clear_report report;
    hvu_error error;
    ASSERT_EQ(l.clear(report, error), HVU_OK) << error.message;
    EXPECT_EQ(exists(job), !r.removed);
    EXPECT_EQ(report.jobs_kept, r.removed ? 0 : 1);
  }
}

// A run that could not detach its image has ended, but the job stays while the image is
// attached at its mount directory.
TEST(ClearEndedJobs, KeepsAJobWhoseImageIsStillAttached) {
  leftovers l;
  const std::string mount = l.job(kJobId) + "/mount";
  fs::create_directory(mount);
  MountSweeper sweeper{l.tmp.path};
  ASSERT_EQ(shell("mount -t tmpfs -o size=1m tmpfs '" + mount + "'"), 0);
  writeFile(mount + "/Holvirac.app", "the image's content");
  hvu_clear_report report;
  hvu_error error;
  ASSERT_EQ(l.clear(report, error), HVU_OK) << error.message;
  EXPECT_EQ(report.jobs_kept, 2) << "the attached one and the one just started";
  EXPECT_EQ(readFile(mount + "/Holvirac.app"), "the image's content");
  EXPECT_TRUE(exists(l.job(kJobId) + "/error"));

  ASSERT_EQ(shell("umount '" + mount + "'"), 0);
  ASSERT_EQ(l.clear(report, error), HVU_OK) << error.message;
  EXPECT_FALSE(exists(l.job(kJobId)));
}

// After a run interrupted between the swap and readiness, the previous bundle holds the
// last version known to start: it stays unless the job shows that its run reached "ready".
TEST(ClearEndedJobs, KeepsThePreviousBundleUnlessItsRunReachedReady) {
  struct row {
    const char* name;
    std::function<void(const std::string& job)> spoil;
  };
  const std::vector<row> rows = {
      {"job directory gone", [](const std::string& job) { fs::remove_all(job); }},
      {"no \"ready\"", [](const std::string& job) { fs::remove(job + "/ready"); }},
      {"no \"prepared\"", [](const std::string& job) { fs::remove(job + "/prepared"); }},
      {"another version ready", [](const std::string& job) { writeFile(job + "/ready", "1.0.0"); }},
      {"\"ready\" is a link",
       [](const std::string& job) {
         fs::remove(job + "/ready");
         fs::create_symlink("prepared", job + "/ready");
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    leftovers l;
    r.spoil(l.job(kJobId));
    hvu_clear_report report;
    hvu_error error;
    ASSERT_EQ(l.clear(report, error), HVU_OK) << error.message;
    EXPECT_EQ(report.bundles_removed, 2);
    EXPECT_EQ(report.bundles_kept, 1);
    EXPECT_EQ(std::string(report.kept_note),
              "previous version kept at " + l.sibling("previous") +
                  ": the update that replaced it was not confirmed to start");
    EXPECT_TRUE(exists(l.sibling("previous") + "/Contents"));
    EXPECT_FALSE(exists(l.sibling("staging")));
    EXPECT_FALSE(exists(l.sibling("failed")));
  }
}

// DATA, "updates" or "mac" a link: the clear refuses and nothing anywhere changes, not
// even the UUID-named folders the links lead to.
TEST(ClearEndedJobs, RefusesALinkedLayoutAndChangesNothing) {
  struct row {
    const char* name;
    std::string link;  // below the temporary directory, made a link to "elsewhere/..."
    std::string data;  // the data directory given, below the temporary directory
    std::string message;
  };
  const std::vector<row> rows = {
      {"link above the data directory", "parent", "parent/data", "invalid data directory"},
      {"data directory", "data", "data", "invalid data directory"},
      {"updates", "data/updates", "data", "invalid job directory"},
      {"mac", "data/updates/mac", "data", "invalid job directory"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    leftovers l;
    // The target: a tree shaped like the one the link replaces, with quiet UUID folders.
    const std::string target = l.tmp.path + "/elsewhere";
    const std::string below = r.link == "parent"         ? "/data/updates/mac"
                              : r.link == "data"         ? "/updates/mac"
                              : r.link == "data/updates" ? "/mac"
                                                         : "";
    fs::create_directories(target + below + "/" + kOther);
    fs::create_directories(target + below + "/" + kEnded);
    writeFile(target + below + "/" + kEnded + "/error", "x");
    dateBack(target);
    fs::remove_all(l.tmp.path + "/" + r.link);
    fs::create_directory_symlink(target, l.tmp.path + "/" + r.link);
    const std::string before = treeSnapshot(l.tmp.path);
    const std::string outside = treeSnapshot(target);
    hvu_clear_report report;
    hvu_error error;
    const std::string data = l.tmp.path + "/" + r.data;
    EXPECT_EQ(hvu_clear_ended_jobs(data.c_str(), l.app.c_str(), &report, &error), HVU_REFUSED);
    EXPECT_EQ(std::string(error.message), r.message);
    EXPECT_EQ(treeSnapshot(l.tmp.path), before);
    EXPECT_EQ(treeSnapshot(target), outside);
  }
}

// A running bootstrap holds the folder that holds App; a job naming App with a trailing "/"
// belongs to the same folder and is left alone.
TEST(ClearEndedJobs, KeepsAJobWhoseFolderARunHolds) {
  leftovers l;
  const std::string running = "4a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  fs::create_directories(l.jobs + "/" + running);
  writeFile(l.jobs + "/" + running + "/job.json", jobJson(running, l.app + "/", l.data, 2));
  dateBack(l.jobs + "/" + running);
  auto held = bootstrap::lockApplicationFolder(l.apps);
  ASSERT_TRUE(held) << held.error().message;
  hvu_clear_report report;
  hvu_error error;
  ASSERT_EQ(l.clear(report, error), HVU_OK) << error.message;
  EXPECT_EQ(report.jobs_removed, 2) << "the jobs with \"error\" and an end record have ended";
  EXPECT_EQ(report.jobs_kept, 3);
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

  // A data directory not made yet holds no job: the siblings still go, but for the
  // previous bundle, which no job shows confirmed.
  const std::string unmade = l.tmp.path + "/unmade";
  ASSERT_EQ(hvu_clear_ended_jobs(unmade.c_str(), l.app.c_str(), &report, &error), HVU_OK)
      << error.message;
  EXPECT_EQ(report.bundles_removed, 2);
  EXPECT_EQ(report.bundles_kept, 1);
  EXPECT_TRUE(exists(l.sibling("previous")));
}

// ---- A second instance of the application, in its own process ----------------------

// "key value" lines of the driver's output.
std::map<std::string, std::string> driverFields(const std::string& out) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto blank = line.find(' ');
    fields[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  return fields;
}

std::map<std::string, std::string> clearIn(const std::string& data, const std::string& app,
                                           const std::map<std::string, std::string>& env = {}) {
  const processResult run = runProgram({TEST_CLIENT_DRIVER, "clear", data, app}, env);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return driverFields(run.out);
}

// The environment that preloads the interposer into the program named `exe`, watching the
// calls below `root`.
std::map<std::string, std::string> interposed(const std::string& root, const std::string& exe) {
  return {{"LD_PRELOAD", TEST_FAULT_INTERPOSER},
          {"ASAN_OPTIONS", "verify_asan_link_order=0"},
          {"FAULT_ROOT", root + "/"},
          {"FAULT_EXE", exe}};
}

// A program parked by the interposer before one call, released by `release()`.
struct parked {
  std::string marker, releaseFile;
  std::map<std::string, std::string> env(const std::string& root, const std::string& exe,
                                         const std::string& call, const std::string& path) const {
    auto env = interposed(root, exe);
    env["FAULT_PARK_CALL"] = call;
    env["FAULT_PARK_PATH"] = path;
    env["FAULT_PARKED"] = marker;
    env["FAULT_RELEASE"] = releaseFile;
    return env;
  }
  // Bounded only to prove that the program gets there.
  bool reached() const {
    for (int i = 0; i < 6000 && !exists(marker); ++i) ::usleep(10000);
    return exists(marker);
  }
  void release() const { writeFile(releaseFile, ""); }
};

// The download files of a job beside the leftovers.
struct download {
  std::string manifest, signature, image;
  explicit download(const std::string& root) {
    fs::create_directories(root + "/download");
    manifest = root + "/download/manifest.json";
    signature = root + "/download/manifest.sig";
    image = root + "/download/update.dmg";
    writeFile(manifest, R"({"version":"1.1.0"})");
    writeFile(signature, std::string(64, 's'));
    writeFile(image, std::string(4096, 'i'));
  }
};

std::set<std::string> jobNames(const std::string& jobs) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(jobs)) names.insert(entry.path().filename());
  return names;
}

// The maker is parked with two of the files moved in and the job dated back: only its
// lock tells the clean-up that the job is being made. It is made under a name of its own
// and given the job's name whole.
TEST(ClearEndedJobs, ASecondInstanceLeavesAJobBeingMadeAlone) {
  leftovers l;
  download d(l.tmp.path);
  const std::set<std::string> before = jobNames(l.jobs);
  parked park{l.tmp.path + "/parked", l.tmp.path + "/release"};
  BackgroundProcess maker(
      {TEST_CLIENT_DRIVER, "create", l.data, l.app, d.manifest, d.signature, d.image},
      park.env(l.tmp.path, "client_driver", "rename", d.image), "", l.tmp.path + "/maker.out");
  ASSERT_TRUE(park.reached());
  std::string made;
  for (const std::string& name : jobNames(l.jobs))
    if (!before.contains(name)) made = l.jobs + "/" + name;
  ASSERT_FALSE(made.empty());
  dateBack(made);

  auto cleared = clearIn(l.data, l.app);
  EXPECT_EQ(cleared["status"], "0") << cleared["message"];
  EXPECT_TRUE(exists(made + "/manifest.json")) << "the user's download is still there";
  EXPECT_TRUE(exists(made + "/manifest.sig"));

  park.release();
  ASSERT_TRUE(maker.waitExit(std::chrono::seconds(60)));
  auto created = driverFields(readFile(l.tmp.path + "/maker.out"));
  EXPECT_EQ(created["status"], "0") << created["message"];
  const std::string name = fs::path(made).filename();
  ASSERT_TRUE(name.starts_with(".") && name.ends_with(".making")) << name;
  EXPECT_EQ(created["directory"], l.jobs + "/" + name.substr(1, 36));
  for (const char* file : {"job.json", "manifest.json", "manifest.sig", "update.dmg"})
    EXPECT_TRUE(exists(created["directory"] + "/" + file)) << file;
  EXPECT_FALSE(exists(made));
  EXPECT_FALSE(exists(created["directory"] + "/.maker"));
}

// A clean-up gives way to an update. Parked in the middle of removing a sibling (as long as
// it likes), it holds nothing an update needs: the update lock is taken at once. Parked at
// its look before its removals, it finds the update there and removes no sibling.
TEST(ClearEndedJobs, GivesWayToAnUpdateThatStarts) {
  struct row {
    const char* name;
    std::string call;
    std::string (*path)(const leftovers&);
    std::string bundlesRemoved, note;
  };
  const row rows[] = {
      {"parked while it removes the only sibling", "unlink",
       [](const leftovers& l) { return l.sibling("staging") + "/Contents/outside"; }, "1", ""},
      {"parked at its look before the removals", "open",
       [](const leftovers& l) { return l.apps + "/.Holvirac-update.lock"; }, "0",
       "sibling bundles left in place: another update of this application is in progress"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    leftovers l;
    for (const char* kind : {"previous", "failed"}) fs::remove_all(l.sibling(kind));
    writeFile(l.apps + "/.Holvirac-update.lock", "", 0600);
    parked park{l.tmp.path + "/parked", l.tmp.path + "/release"};
    BackgroundProcess clearer({TEST_CLIENT_DRIVER, "clear", l.data, l.app},
                              park.env(l.tmp.path, "client_driver", r.call, r.path(l)), "",
                              l.tmp.path + "/clear.out");
    ASSERT_TRUE(park.reached());
    auto update = bootstrap::lockApplicationFolder(l.apps);
    ASSERT_TRUE(update) << update.error().message;
    park.release();
    ASSERT_TRUE(clearer.waitExit(std::chrono::seconds(60)));
    auto cleared = driverFields(readFile(l.tmp.path + "/clear.out"));
    EXPECT_EQ(cleared["status"], "0") << cleared["message"];
    EXPECT_EQ(cleared["bundles_removed"], r.bundlesRemoved);
    EXPECT_EQ(cleared["note"], r.note);
  }
}

// The bootstrap is parked before it opens the job file, before its folder lock: a clean-up
// then must leave the job to it.
TEST(ClearEndedJobs, ASecondInstanceLeavesAJobJustStartedToItsBootstrap) {
  leftovers l;
  download d(l.tmp.path);
  const hvu_job_request request = {l.data.c_str(), l.app.c_str(), d.manifest.c_str(),
                                   d.signature.c_str(), d.image.c_str()};
  hvu_job job;
  hvu_error error;
  ASSERT_EQ(hvu_create_job(&request, &job, &error), HVU_OK) << error.message;
  const std::string jobFile = std::string(job.directory) + "/job.json";
  parked park{l.tmp.path + "/parked", l.tmp.path + "/release"};
  BackgroundProcess bootstrap({bootstrapProgram(), "-job", jobFile},
                              park.env(l.tmp.path, "mac-bootstrap", "open", jobFile), "",
                              l.tmp.path + "/bootstrap.out");
  ASSERT_TRUE(park.reached());

  auto cleared = clearIn(l.data, l.app);
  EXPECT_EQ(cleared["status"], "0") << cleared["message"];
  EXPECT_TRUE(exists(jobFile));

  park.release();
  ASSERT_TRUE(bootstrap.waitExit(std::chrono::seconds(120)));
  const std::string said = readFile(l.tmp.path + "/bootstrap.out");
  EXPECT_TRUE(said.starts_with("bootstrap failed: ")) << "past its preflight: " << said;
  EXPECT_TRUE(exists(std::string(job.directory) + "/error"));
}

// Every system call that a clean-up makes on the tree, failed once with EIO (and the first
// of each kind with EACCES as well): a running job beside two ended ones survives each, and
// the call never reports success having skipped anything.
TEST(ClearEndedJobs, UnderAnySingleFailingCallRemovesOnlyWhatProvablyEnded) {
  TempDir tmp;
  const std::string templ = tmp.path + "/template";
  const std::string root = tmp.path + "/w";
  const std::string running = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  {
    const std::string data = templ + "/data", jobs = data + "/updates/mac";
    const std::string app = templ + "/Applications/Holvirac.app";
    bundleOptions options;
    options.executable = "";
    options.seal = false;
    makeBundle(app, "1.1.0", options);
    // Paths inside the job files name the working copy.
    const std::string workApp = root + "/Applications/Holvirac.app";
    fs::create_directories(jobs + "/" + running);
    writeFile(jobs + "/" + running + "/job.json",
              jobJson(running, root + "/Other/Holvirac.app", root + "/data", 2));
    writeFile(jobs + "/" + running + "/status.json", R"({"phase":"copying"})");
    fs::create_directories(templ + "/Other");
    fs::create_directories(jobs + "/" + kJobId);
    writeFile(jobs + "/" + kJobId + "/prepared", "1.1.0");
    writeFile(jobs + "/" + kJobId + "/ready", "1.1.0");
    writeFile(jobs + "/" + kJobId + "/error", "x");
    fs::create_directories(jobs + "/" + kOther);
    writeFile(jobs + "/" + kOther + "/job.json", jobJson(kOther, workApp, root + "/data", 2));
    for (const char* kind : {"staging", "previous"})
      fs::create_directories(templ + "/Applications/.Holvirac-" + kind + "-" + kJobId +
                             ".app/Contents");
    dateBack(jobs);
  }
  const std::string jobs = root + "/data/updates/mac";
  const std::string app = root + "/Applications/Holvirac.app";
  const std::vector<std::string> ended = {
      jobs + "/" + kJobId, jobs + "/" + kOther,
      root + "/Applications/.Holvirac-staging-" + kJobId + ".app",
      root + "/Applications/.Holvirac-previous-" + kJobId + ".app"};
  std::string runningBefore, appBefore;

  // A fresh copy of the tree, its running job's folder held as its bootstrap holds it.
  auto fresh = [&] {
    fs::remove_all(root);
    EXPECT_EQ(shell("cp -a '" + templ + "' '" + root + "'"), 0);
    auto lock = bootstrap::lockApplicationFolder(root + "/Other");
    EXPECT_TRUE(lock);
    return lock ? std::move(*lock) : bootstrap::scopedFd();
  };
  {
    auto lock = fresh();
    runningBefore = treeSnapshot(jobs + "/" + running);
    appBefore = treeSnapshot(app);
    auto env = interposed(root, "client_driver");
    env["FAULT_LOG"] = tmp.path + "/calls";
    auto cleared = clearIn(root + "/data", app, env);
    ASSERT_EQ(cleared["status"], "0") << cleared["message"];
    for (const std::string& gone : ended) ASSERT_FALSE(exists(gone)) << gone;
  }
  // Each call once per occurrence, in order.
  std::vector<std::pair<std::string, int>> faults;  // "CALL PATH", occurrence
  std::map<std::string, int> occurrences;
  {
    std::istringstream calls(readFile(tmp.path + "/calls"));
    std::string line;
    while (std::getline(calls, line)) faults.emplace_back(line, ++occurrences[line]);
  }
  ASSERT_GT(faults.size(), 20u);
  int failedRuns = 0;
  for (const auto& [call, nth] : faults) {
    for (int err : {EIO, EACCES}) {
      if (err == EACCES && nth > 1) continue;
      const std::string name = call + " #" + std::to_string(nth) + " " + errnoName(err);
      SCOPED_TRACE(name);
      auto lock = fresh();
      auto env = interposed(root, "client_driver");
      const auto blank = call.find(' ');
      env["FAULT_CALL"] = call.substr(0, blank);
      env["FAULT_PATH"] = call.substr(blank + 1);
      env["FAULT_NTH"] = std::to_string(nth);
      env["FAULT_ERRNO"] = std::to_string(err);
      env["FAULT_FIRED"] = tmp.path + "/fired";
      fs::remove(tmp.path + "/fired");
      auto cleared = clearIn(root + "/data", app, env);
      ASSERT_TRUE(exists(tmp.path + "/fired"));
      EXPECT_EQ(treeSnapshot(jobs + "/" + running), runningBefore);
      EXPECT_EQ(treeSnapshot(app), appBefore);
      if (cleared["status"] == "0") {
        for (const std::string& gone : ended) EXPECT_FALSE(exists(gone)) << gone;
      } else {
        ++failedRuns;
        EXPECT_NE(cleared["message"], "");
      }
    }
  }
  EXPECT_GT(failedRuns, 0);
  std::cout << faults.size() << " calls failed one at a time; " << failedRuns
            << " runs reported the failure\n";
}

// Two instances of the application: one clears thousands of quiet jobs while the other makes
// jobs, one after another, until the clean-up is over. No update runs, so every create
// succeeds: the clean-up never reads as an update in progress.
TEST(ClearWhileCreating, ACleanUpNeverReadsAsAnUpdateInProgress) {
  leftovers l;
  for (int i = 0; i < 3000; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-4e5f-4a6b-8c7d-9e0f1a2b3c4d", 0x70000000 + i);
    fs::create_directories(l.job(id));
    writeFile(l.job(id) + "/job.json", jobJson(id, l.app, l.data, 2));
    dateBack(l.job(id));
  }
  BackgroundProcess clearer({TEST_CLIENT_DRIVER, "clear", l.data, l.app}, {}, "",
                            l.tmp.path + "/clearer.out");
  int creates = 0;
  while (!clearer.waitExit(std::chrono::milliseconds(0))) {
    SCOPED_TRACE("create " + std::to_string(creates));
    download d(l.tmp.path + "/" + std::to_string(creates++));
    const hvu_job_request request = {l.data.c_str(), l.app.c_str(), d.manifest.c_str(),
                                     d.signature.c_str(), d.image.c_str()};
    hvu_job job;
    hvu_error error;
    ASSERT_EQ(hvu_create_job(&request, &job, &error), HVU_OK) << error.message;
  }
  auto cleared = driverFields(readFile(l.tmp.path + "/clearer.out"));
  EXPECT_EQ(cleared["status"], "0") << cleared["message"];
  EXPECT_GT(creates, 1);
  std::cout << creates << " jobs made during a clean-up that removed " << cleared["jobs_removed"]
            << " jobs\n";
}

}  // namespace
