// The installed bootstrap staging an update with real loop mounts, and every way in
// which staging ends before the installed application is touched.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "update_sandbox.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// Prefix for failures after preflight has passed, as opposed to the "bootstrap preflight failed: "
// refusals.
const std::string kFailed = "bootstrap failed: ";

// What every failure before the hand-off leaves: the installed bundle as it was, no
// sibling bundle, nothing mounted, and the error file holding the reported text.
void expectUntouched(const updateSandbox& box, const runOutcome& outcome,
                     const std::string& message) {
  // The program's output carries the prefix and a newline, while the error file must hold the bare
  // message.
  EXPECT_EQ(outcome.output, kFailed + message + "\n");
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(readFile(box.directory + "/error"), message);
  EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
  for (const char* kind : {"staging", "previous", "failed"})
    EXPECT_FALSE(exists(box.sibling(kind))) << kind;
  EXPECT_TRUE(mountsUnder(box.root).empty());
  EXPECT_FALSE(exists(box.data + "/updates/mac/failure.json"));
  // The application's log has no "start" line, so nothing was launched.
  EXPECT_TRUE(box.appLogLines("start").empty());
}

// Replaces the installed bundle with one whose Info.plist has no version.
void installWithoutVersion(updateSandbox& box) {
  fs::remove_all(box.app);
  bundleOptions noVersion;
  noVersion.versionKey = false;
  makeBundle(box.app, "1.0.0", noVersion);
  // Refreshes the snapshot so later comparisons use the replaced bundle, not the one the sandbox
  // first built.
  box.installedSnapshot = treeSnapshot(box.app);
}

TEST(Staging, CancelMarkerAtStartStopsBeforeTheVersionIsRead) {
  updateSandbox box;
  // Without a version the installed bundle would fail the read, so "update canceled"
  // shows that plutil never ran for it.
  installWithoutVersion(box);
  box.writeJob();
  // The cancel marker is written after the job, so it is already there when the run starts.
  writeFile(box.directory + "/cancel", "");
  auto outcome = box.runUpdate();
  expectUntouched(box, outcome, "update canceled");
  // The phase never leaves "verifying", and the missing mount directory shows that mounting was
  // never reached.
  EXPECT_EQ(box.phase(), "verifying");
  EXPECT_FALSE(exists(box.directory + "/mount"));
}

TEST(Staging, InstalledVersionThatCannotBeReadEndsTheRun) {
  updateSandbox box;
  installWithoutVersion(box);
  auto outcome = box.runUpdate();
  // Only the prefix is checked, because the exit status and plutil's message follow after it.
  EXPECT_TRUE(outcome.output.starts_with(kFailed + "plutil: exit status ")) << outcome.output;
  EXPECT_EQ(box.phase(), "verifying");
}

TEST(Staging, VerificationRefusalEndsTheRun) {
  // With the installed bundle at 1.1.0, the same version as the default update, verification
  // refuses before any mount.
  updateSandbox box({.installedVersion = "1.1.0"});
  auto outcome = box.runUpdate();
  expectUntouched(box, outcome, "update version invalid");
  EXPECT_EQ(box.phase(), "verifying");
}

TEST(Staging, SiblingBundleInTheWay) {
  for (const char* kind : {"staging", "previous", "failed"}) {
    SCOPED_TRACE(kind);
    // A fresh sandbox for each kind, so a bundle left by one row cannot affect the next.
    updateSandbox box;
    makeBundle(box.sibling(kind), "0.9.0");
    const std::string before = treeSnapshot(box.sibling(kind));
    box.writeJob();
    auto outcome = box.runUpdate();
    EXPECT_EQ(outcome.output, kFailed + "staging already exists\n");
    EXPECT_EQ(treeSnapshot(box.sibling(kind)), before);
    EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
    // No tool ran, so sibling bundles are checked before the image is attached.
    EXPECT_TRUE(box.toolLogLines().empty());
  }
}

TEST(Staging, SiblingLinkInTheWayIsLeftAlone) {
  updateSandbox box;
  // A link in the staging place counts as existing, and it is neither followed nor removed.
  fs::create_directory_symlink(box.app, box.sibling("staging"));
  auto outcome = box.runUpdate();
  EXPECT_EQ(outcome.output, kFailed + "staging already exists\n");
  EXPECT_TRUE(fs::is_symlink(box.sibling("staging")));
  EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
}

TEST(Staging, ExistingMountEntryStopsBeforeAnyToolRun) {
  updateSandbox box;
  box.writeJob();
  fs::create_directory(box.directory + "/mount");
  auto outcome = box.runUpdate();
  // The mount directory is created before any tool runs, so an existing entry fails with the mkdir
  // error and leaves the tool log empty.
  expectUntouched(box, outcome, "mkdir " + box.directory + "/mount: file exists");
  EXPECT_EQ(box.phase(), "verifying");
  EXPECT_TRUE(box.toolLogLines().empty()) << "no attach and no detach";
}

TEST(Staging, TooLittleFreeSpaceOnTheApplicationParent) {
  TempDir small;
  // A 64 MiB tmpfs holds the Applications folder, which is too small for the space check. Mounting
  // it needs the privilege to call mount(2).
  ASSERT_EQ(::mount("tmpfs", small.path.c_str(), "tmpfs", 0, "size=64m"), 0);
  {
    updateSandbox box({.applications = small.path + "/Applications"});
    auto outcome = box.runUpdate();
    expectUntouched(box, outcome, "not enough free space for safe update");
    EXPECT_FALSE(exists(box.directory + "/mount"));
  }
  // The inner block ends the sandbox's lifetime before the tmpfs under it is unmounted.
  ASSERT_EQ(::umount(small.path.c_str()), 0);
}

TEST(Staging, AttachThatFailsIsStillDetached) {
  updateSandbox box;
  auto outcome = box.runUpdate({{"HDIUTIL_STANDIN_ATTACH", "fail"}});
  EXPECT_TRUE(outcome.output.starts_with(kFailed + "hdiutil: exit status 1: ")) << outcome.output;
  EXPECT_EQ(box.phase(), "mounting");
  // The tool log has two lines, the failed attach and then a detach of the same mount point. The
  // mount directory is left in place.
  ASSERT_EQ(box.toolLogLines().size(), 2u);
  EXPECT_EQ(box.toolLogLines()[1], "hdiutil detach " + box.directory + "/mount");
  EXPECT_TRUE(fs::is_directory(box.directory + "/mount"));
  EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
}

TEST(Staging, AttachThatHangsTimesOutAfterSixtySeconds) {
  updateSandbox box;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = box.runUpdate({{"HDIUTIL_STANDIN_ATTACH", "hang"}});
  const auto took = std::chrono::steady_clock::now() - started;
  expectUntouched(box, outcome, "hdiutil timed out: context deadline exceeded");
  // The run only ends after the 60-second limit, so this test takes at least a minute.
  EXPECT_GE(took, std::chrono::seconds(60));
  ASSERT_EQ(box.toolLogLines().size(), 2u);
  EXPECT_EQ(box.toolLogLines()[1], "hdiutil detach " + box.directory + "/mount");
}

TEST(Staging, ImageWithoutARealBundle) {
  struct row {
    const char* name;
    std::function<void(const std::string&)> fill;
  };
  // Three images without a real bundle: nothing, a plain file, or a link to a real bundle. All
  // three must fail the same way, with a detach as the last tool call.
  const row rows[] = {
      {"nothing", [](const std::string& r) { writeFile(r + "/README", "no bundle"); }},
      {"a file", [](const std::string& r) { writeFile(r + "/Holvirac.app", "not a bundle"); }},
      {"a link",
       [](const std::string& r) {
         makeBundle(r + "/Real.app", "1.1.0");
         fs::create_directory_symlink("Real.app", r + "/Holvirac.app");
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    updateSandbox box({.fillImage = r.fill});
    auto outcome = box.runUpdate();
    expectUntouched(box, outcome, "update bundle missing");
    EXPECT_EQ(box.phase(), "mounting");
    EXPECT_EQ(box.toolLogLines().back(), "hdiutil detach " + box.directory + "/mount");
  }
}

TEST(Staging, CopyCanceledThroughTheMarker) {
  updateSandbox box;
  // Slows ditto by 30 seconds so there is time to write the cancel marker once "copying" is seen.
  // The cancellation is reported as ditto's canceled context.
  box.startRun({{"DITTO_STANDIN_DELAY", "30"}});
  ASSERT_TRUE(box.waitFor([&] { return box.phase() == "copying"; }));
  writeFile(box.directory + "/cancel", "");
  auto outcome = box.waitRun();
  expectUntouched(box, outcome, "ditto timed out: context canceled");
}

TEST(Staging, CopyWithTheWrongIdentityOrVersion) {
  struct row {
    const char* name;
    std::string identifier;
    std::string version;
    std::string message;
  };
  const row rows[] = {
      {"identity", "com.holvirac.clientx", "1.1.0", "update identity invalid"},
      {"version", "com.holvirac.client", "1.01.0", "update version mismatch"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    updateSandbox box({.fillImage = [&](const std::string& root) {
      bundleOptions options;
      options.identifier = r.identifier;
      makeBundle(root + "/Holvirac.app", r.version, options);
    }});
    auto outcome = box.runUpdate();
    expectUntouched(box, outcome, r.message);
    EXPECT_EQ(box.phase(), "copying");
  }
}

TEST(Staging, BrokenSealIsRefused) {
  updateSandbox box({.fillImage = [](const std::string& root) {
    makeBundle(root + "/Holvirac.app", "1.1.0");
    // A file added after the bundle was sealed breaks its signature. The refusal comes in
    // "checking", after the copy, and the staging sibling is gone afterward.
    writeFile(root + "/Holvirac.app/Contents/Resources/added", "not sealed");
  }});
  auto outcome = box.runUpdate();
  EXPECT_TRUE(outcome.output.starts_with(
      kFailed + "update resource signature invalid: codesign: exit status 1: "))
      << outcome.output;
  EXPECT_EQ(box.phase(), "checking");
  EXPECT_FALSE(exists(box.sibling("staging")));
  EXPECT_TRUE(mountsUnder(box.root).empty());
  EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
}

TEST(Staging, StagesAndWaitsForTheHandOffThatNeverComes) {
  // The test process is the parent and never commits: staging completes, the hand-off
  // window of 45 seconds passes, and nothing is moved.
  updateSandbox box;
  std::vector<std::string> phases;
  box.startRun({{"DITTO_STANDIN_DELAY", "1"}});
  bool mountedWhilePrepared = false;
  box.waitFor([&] {
    std::string now = box.phase();
    // Records a phase only when it differs from the last one seen, so `phases` holds each run of
    // polls once.
    if (!now.empty() && (phases.empty() || phases.back() != now)) phases.push_back(now);
    if (exists(box.directory + "/prepared")) {
      // Checked at the moment "prepared" appears: the image must still be mounted then.
      mountedWhilePrepared = !mountsUnder(box.directory).empty();
      return true;
    }
    return false;
  });
  EXPECT_EQ(readFile(box.directory + "/prepared"), "1.1.0");
  EXPECT_TRUE(mountedWhilePrepared);
  EXPECT_TRUE(fs::is_directory(box.sibling("staging")));
  EXPECT_EQ(updateSandbox::bundleVersion(box.sibling("staging")), "1.1.0");
  auto outcome = box.waitRun();
  // The phases seen are in order and end with "prepared".
  const std::vector<std::string> order = {"verifying", "mounting", "copying", "checking",
                                          "prepared"};
  // Each seen phase must appear at or after the previous one's place in `order`, and skipped
  // phases are allowed. For example, seen verifying, copying, prepared leaves `next` at 0, 2 and
  // then 4.
  size_t next = 0;
  for (const auto& p : phases) {
    while (next < order.size() && order[next] != p) ++next;
    EXPECT_LT(next, order.size()) << "phase out of order: " << p;
  }
  EXPECT_EQ(phases.back(), "prepared");
  // Once the hand-off window passes, the staged bundle is removed and the run reports that no
  // hand-off was confirmed.
  expectUntouched(box, outcome, "application hand-off not confirmed");
  EXPECT_FALSE(exists(box.directory + "/accepted"));
}

TEST(Staging, PreparedThatCannotBeWritten) {
  updateSandbox box;
  box.writeJob();
  // A directory named "prepared" makes the final rename of prepared.next fail. So the marker is
  // written to prepared.next first and then renamed into place.
  fs::create_directory(box.directory + "/prepared");
  auto outcome = box.runUpdate();
  expectUntouched(
      box, outcome,
      "rename " + box.directory + "/prepared.next " + box.directory + "/prepared: file exists");
  EXPECT_EQ(box.phase(), "prepared");
  EXPECT_EQ(readFile(box.directory + "/prepared.next"), "1.1.0");
}

TEST(Staging, JobDirectoryThatCannotBeWritten) {
  // Status writes fail silently; the run ends where it must create "mount", and the
  // error file cannot be written either.
  updateSandbox box;
  box.writeJob();
  // chattr +i makes the job directory immutable, which needs root and a filesystem that supports
  // the flag. It is cleared right after the run so cleanup can remove the directory.
  ASSERT_EQ(shell("chattr +i '" + box.directory + "'"), 0);
  auto outcome = box.runUpdate();
  ASSERT_EQ(shell("chattr -i '" + box.directory + "'"), 0);
  const std::string message = "mkdir " + box.directory + "/mount: operation not permitted";
  EXPECT_EQ(outcome.output, kFailed + message + "\n");
  EXPECT_EQ(outcome.exitCode, 1);
  // Neither status.json nor the error file exists, so those failed writes did not end the run. It
  // ended only at the mkdir.
  EXPECT_FALSE(exists(box.directory + "/status.json"));
  EXPECT_FALSE(exists(box.directory + "/error"));
  EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
  EXPECT_TRUE(box.toolLogLines().empty());
}

}  // namespace
}  // namespace testing_support
