// Complete updates through the installed bootstrap: the hand-off with a real running
// application, the swap, the relaunch, readiness and every way of rolling back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "update_sandbox.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

const std::string kFailed = "bootstrap failed: ";

std::string failureRecord(const updateSandbox& box) {
  const std::string path = box.data + "/updates/mac/failure.json";
  return exists(path) ? readFile(path) : "(none)";
}

size_t launches(const updateSandbox& box, const std::string& argument) {
  return box.appLogLines("args=" + argument + box.id).size();
}

// The launches once `expected` have shown in the log, or after 30 s: the bootstrap does not
// wait for a relaunched application, which logs its start on its own time.
size_t awaitLaunches(const updateSandbox& box, const std::string& argument, size_t expected) {
  static_cast<void>(box.waitFor([&] { return launches(box, argument) >= expected; }, 30));
  return launches(box, argument);
}

const std::string kTicket = "--holvirac-update-ticket=";
const std::string kRollback = "--holvirac-update-rollback=";

void expectReported(const updateSandbox& box, const runOutcome& outcome,
                    const std::string& message) {
  EXPECT_EQ(outcome.output, kFailed + message + "\n");
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(readFile(box.directory + "/error"), message);
  EXPECT_TRUE(mountsUnder(box.root).empty());
  EXPECT_FALSE(exists(box.sibling("staging")));
}

// Nothing was moved: the old application where it was, no launch, no failure record.
void expectNothingMoved(const updateSandbox& box, const runOutcome& outcome,
                        const std::string& message) {
  expectReported(box, outcome, message);
  EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
  EXPECT_FALSE(exists(box.sibling("previous")));
  EXPECT_EQ(failureRecord(box), "(none)");
  EXPECT_EQ(launches(box, kTicket), 0u);
  EXPECT_EQ(launches(box, kRollback), 0u);
}

// The new application failed to come up and the old one is back and relaunched.
void expectRolledBack(const updateSandbox& box, const runOutcome& outcome,
                      const std::string& message) {
  expectReported(box, outcome, message);
  EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
  EXPECT_FALSE(exists(box.sibling("previous")));
  EXPECT_FALSE(exists(box.sibling("failed")));
  EXPECT_EQ(failureRecord(box), R"({"reason":"startup_failed","version":"1.1.0"})");
  EXPECT_EQ(awaitLaunches(box, kRollback, 1), 1u);
  for (const auto& line : box.appLogLines("args=" + kRollback)) {
    EXPECT_NE(line.find("version=1.0.0 cwd=" + box.apps + " "), std::string::npos) << line;
  }
}

void expectUpdated(const updateSandbox& box, const runOutcome& outcome) {
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.1.0");
  for (const char* kind : {"staging", "previous", "failed"})
    EXPECT_FALSE(exists(box.sibling(kind))) << kind;
  EXPECT_FALSE(exists(box.directory)) << "the job directory is removed after success";
  EXPECT_TRUE(fs::is_directory(box.data + "/updates/mac"));
  EXPECT_TRUE(mountsUnder(box.root).empty());
  EXPECT_EQ(failureRecord(box), "(none)");
  EXPECT_EQ(launches(box, kRollback), 0u);
  auto tickets = box.appLogLines("args=" + kTicket);
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_NE(tickets[0].find(" version=1.1.0 cwd=" + box.apps + " args=" + kTicket + box.id),
            std::string::npos)
      << tickets[0];
  EXPECT_TRUE(tickets[0].ends_with("args=" + kTicket + box.id)) << "exactly one argument";
}

// Makes a directory immutable (or mutable again); renames of and within it are refused.
void setImmutable(const std::string& path, bool on) {
  ASSERT_EQ(shell(std::string("chattr ") + (on ? "+i" : "-i") + " '" + path + "'"), 0);
}

bool ticketStarted(const updateSandbox& box) { return launches(box, kTicket) == 1; }

TEST(HandOff, SuccessfulUpdate) {
  updateSandbox box;
  box.startParent("now");
  auto outcome = box.runUpdate();
  expectUpdated(box, outcome);
  EXPECT_FALSE(box.appLogLines("commit written version=1.1.0").empty());
  EXPECT_FALSE(box.appLogLines("ready written version=1.1.0").empty());
}

TEST(HandOff, ReadyWrittenThenExitAtOnceCountsAsReady) {
  updateSandbox box;
  box.startParent("now");
  auto outcome = box.runUpdate({{"HOLVIRAC_TEST_READY", "exit"}});
  expectUpdated(box, outcome);
}

TEST(HandOff, CommitWhileTheApplicationStillRuns) {
  // "accepted" comes while the application runs; the swap waits for its exit.
  updateSandbox box;
  box.startParent("stay:3000", {{"HOLVIRAC_TEST_NARRATE", "1"}});
  auto outcome = box.runUpdate();
  expectUpdated(box, outcome);
  EXPECT_FALSE(box.appLogLines("accepted seen").empty());
}

TEST(HandOff, CommitRemovedAndWrittenAgain) {
  updateSandbox box;
  box.startParent("rewrite");
  box.startRun();
  // Every write of "accepted" is a rename of a new file: count the files seen there.
  std::set<ino_t> acceptedFiles;
  box.waitFor([&] {
    struct stat st;
    if (::lstat((box.directory + "/accepted").c_str(), &st) == 0) acceptedFiles.insert(st.st_ino);
    return !exists(box.directory);
  });
  auto outcome = box.waitRun();
  expectUpdated(box, outcome);
  EXPECT_FALSE(box.appLogLines("commit removed").empty());
  EXPECT_EQ(acceptedFiles.size(), 1u) << "\"accepted\" is written once";
}

TEST(HandOff, NoCommitWithinTheWindow) {
  updateSandbox box;
  box.startParent("never");
  const auto started = std::chrono::steady_clock::now();
  auto outcome = box.runUpdate();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));
  expectNothingMoved(box, outcome, "application hand-off not confirmed");
  EXPECT_FALSE(exists(box.directory + "/accepted"));
}

TEST(HandOff, CommitWithATrailingNewlineNeverMatches) {
  updateSandbox box;
  box.startParent("newline");
  auto outcome = box.runUpdate();
  expectNothingMoved(box, outcome, "application hand-off not confirmed");
  EXPECT_FALSE(exists(box.directory + "/accepted"));
}

TEST(HandOff, CancelAfterAccepted) {
  updateSandbox box;
  box.startParent("stay:30000");
  box.startRun();
  ASSERT_TRUE(box.waitFor([&] { return exists(box.directory + "/accepted"); }));
  EXPECT_EQ(readFile(box.directory + "/accepted"), "1.1.0");
  writeFile(box.directory + "/cancel", "");
  auto outcome = box.waitRun();
  expectNothingMoved(box, outcome, "update canceled");
}

TEST(HandOff, PreviousBundlePathOccupiedAfterStaging) {
  updateSandbox box;
  box.startParent("late:2000");
  box.startRun();
  ASSERT_TRUE(box.waitFor([&] { return exists(box.directory + "/prepared"); }));
  fs::create_directory(box.sibling("previous"));
  auto outcome = box.waitRun();
  expectReported(
      box, outcome,
      "rename " + box.sibling("staging") + " " + box.sibling("previous") + ": file exists");
  EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
  EXPECT_TRUE(fs::is_empty(box.sibling("previous")));
  EXPECT_TRUE(std::regex_match(
      failureRecord(box),
      std::regex(R"(\{"at":[0-9]{13},"reason":"preparation_failed","version":"1\.1\.0"\})")))
      << failureRecord(box);
  EXPECT_EQ(launches(box, kTicket), 0u);
  EXPECT_EQ(awaitLaunches(box, kRollback, 1), 1u);
}

TEST(HandOff, NewApplicationThatCannotBeExecuted) {
  updateSandbox box({.fillImage = [](const std::string& root) {
    const std::string bundle = root + "/Holvirac.app";
    makeBundle(bundle, "1.1.0");
    fs::permissions(bundle + "/Contents/MacOS/Holvirac", fs::perms(0644));
    sealBundle(bundle);
  }});
  box.startParent("now");
  auto outcome = box.runUpdate();
  expectRolledBack(box, outcome,
                   "fork/exec " + box.app + "/Contents/MacOS/Holvirac: permission denied");
  EXPECT_EQ(launches(box, kTicket), 0u);
}

TEST(HandOff, NewApplicationExitsBeforeReady) {
  updateSandbox box;
  box.startParent("now");
  auto outcome = box.runUpdate({{"HOLVIRAC_TEST_READY", "exit-without"}});
  expectRolledBack(box, outcome, "updated application exited before ready");
  EXPECT_EQ(launches(box, kTicket), 1u);
  EXPECT_TRUE(box.appLogLines("got SIGTERM").empty()) << "no signal for an application that exited";
}

TEST(HandOff, NewApplicationNeverReady) {
  updateSandbox box;
  box.startParent("now");
  const auto started = std::chrono::steady_clock::now();
  auto outcome = box.runUpdate({{"HOLVIRAC_TEST_READY", "never"}});
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  expectRolledBack(box, outcome, "updated application did not become ready");
  EXPECT_EQ(box.appLogLines("got SIGTERM").size(), 1u);
}

TEST(HandOff, ReadyWithATrailingNewlineNeverMatches) {
  updateSandbox box;
  box.startParent("now");
  auto outcome = box.runUpdate({{"HOLVIRAC_TEST_READY", "newline"}});
  expectRolledBack(box, outcome, "updated application did not become ready");
  EXPECT_EQ(box.appLogLines("got SIGTERM").size(), 1u);
}

TEST(HandOff, NewApplicationIgnoringSigtermIsKilled) {
  updateSandbox box;
  box.startParent("now");
  auto outcome = box.runUpdate({{"HOLVIRAC_TEST_READY", "ignore-term"}});
  expectRolledBack(box, outcome, "updated application did not become ready");
  EXPECT_EQ(box.appLogLines("got SIGTERM, ignored").size(), 1u);
}

// The exchange that puts the new application in place is refused (App cannot be moved):
// the new copy goes back to the staging bundle, which the clean-up removes, and the old
// application, never moved, is relaunched.
TEST(HandOff, SwapExchangeFails) {
  updateSandbox box;
  box.startParent("late:2000");
  box.startRun();
  ASSERT_TRUE(box.waitFor([&] { return exists(box.directory + "/prepared"); }));
  setImmutable(box.app, true);
  auto outcome = box.waitRun();
  setImmutable(box.app, false);
  EXPECT_EQ(outcome.output, kFailed + "rename " + box.sibling("previous") + " " + box.app +
                                ": operation not permitted\n");
  EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
  EXPECT_FALSE(exists(box.sibling("previous")));
  EXPECT_FALSE(exists(box.sibling("staging")));
  EXPECT_EQ(failureRecord(box), "(none)");
  EXPECT_EQ(launches(box, kTicket), 0u);
  EXPECT_EQ(awaitLaunches(box, kRollback, 1), 1u);
  EXPECT_TRUE(mountsUnder(box.root).empty());
}

// The exchange that would put the old application back is refused: the new one stays at
// App, the old one in the previous bundle, and what is at App is relaunched, since the
// application quit for this update.
TEST(HandOff, RollbackMoveFails) {
  updateSandbox box;
  box.startParent("now");
  // Held right after the ticket launch; the shortened window starts when it goes on.
  box.startRun({{"HOLVIRAC_TEST_READY", "never"},
                {"BOOTSTRAP_TEST_READINESS_MS", "500"},
                {"BOOTSTRAP_STOP_AT", "ticket-launched"}});
  ASSERT_TRUE(box.waitStopped());
  ASSERT_TRUE(box.waitFor([&] { return ticketStarted(box); }));
  setImmutable(box.app, true);
  box.signalRun(SIGCONT);
  auto outcome = box.waitRun();
  setImmutable(box.app, false);
  expectReported(box, outcome,
                 "rollback move failed: rename " + box.app + " " + box.sibling("previous") +
                     ": operation not permitted");
  EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.1.0");
  EXPECT_EQ(treeSnapshot(box.sibling("previous")), box.installedSnapshot);
  EXPECT_EQ(failureRecord(box), "(none)");
  EXPECT_EQ(awaitLaunches(box, kRollback, 1), 1u);
  EXPECT_EQ(box.appLogLines("version=1.1.0 cwd=" + box.apps + " args=" + kRollback).size(), 1u);
}

// Where the file system offers no exchange (HFS+), the rollback moves with two renames; when
// the second fails the new application goes back to App and is relaunched.
TEST(HandOff, RollbackRestoreFailsWithoutExchange) {
  updateSandbox box;
  box.launcher = {refuseExchangeProgram()};
  box.startParent("now");
  // Held right after the ticket launch; the shortened window starts when it goes on.
  box.startRun({{"HOLVIRAC_TEST_READY", "never"},
                {"BOOTSTRAP_TEST_READINESS_MS", "500"},
                {"BOOTSTRAP_STOP_AT", "ticket-launched"}});
  ASSERT_TRUE(box.waitStopped());
  ASSERT_TRUE(box.waitFor([&] { return ticketStarted(box); }));
  setImmutable(box.sibling("previous"), true);
  box.signalRun(SIGCONT);
  auto outcome = box.waitRun();
  setImmutable(box.sibling("previous"), false);
  expectReported(box, outcome,
                 "rollback restore failed: rename " + box.sibling("previous") + " " + box.app +
                     ": operation not permitted");
  // The new application went back to its place; the old one stays in the previous bundle.
  EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.1.0");
  EXPECT_FALSE(exists(box.sibling("failed")));
  EXPECT_EQ(treeSnapshot(box.sibling("previous")), box.installedSnapshot);
  EXPECT_EQ(failureRecord(box), "(none)");
  EXPECT_EQ(awaitLaunches(box, kRollback, 1), 1u);
}

// Without an exchange the swap and the rollback still complete, by renames.
TEST(HandOff, WithoutExchangeSwapAndRollbackUseRenames) {
  {
    SCOPED_TRACE("update");
    updateSandbox box;
    box.launcher = {refuseExchangeProgram()};
    box.startParent("now");
    expectUpdated(box, box.runUpdate());
  }
  {
    SCOPED_TRACE("rollback");
    updateSandbox box;
    box.launcher = {refuseExchangeProgram()};
    box.startParent("now");
    auto outcome = box.runUpdate({{"HOLVIRAC_TEST_READY", "exit-without"}});
    expectRolledBack(box, outcome, "updated application exited before ready");
  }
}

// A "ready" written while the readiness window ran out still counts: the poll after the
// window's end takes a last look. The bootstrap is stopped inside the window, the window
// ends while it stands still, and "ready" is there when it goes on.
TEST(HandOff, ReadyJustBeforeTheReadinessDeadlineCounts) {
  updateSandbox box;
  box.startParent("now");
  box.startRun({{"HOLVIRAC_TEST_READY", "never"},
                {"BOOTSTRAP_TEST_READINESS_MS", "1000"},
                {"BOOTSTRAP_STOP_AT", "readiness-pause"}});
  ASSERT_TRUE(box.waitStopped());
  writeFile(box.directory + "/ready", "1.1.0");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  box.signalRun(SIGCONT);
  auto outcome = box.waitRun();
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.1.0");
  EXPECT_FALSE(exists(box.sibling("previous")));
  EXPECT_EQ(launches(box, kRollback), 0u);
}

// The disk of the data directory fills after the application committed: "accepted" cannot be
// written, nothing moves, and the installed application, which quit for the update, is
// relaunched. The bootstrap is held right after it saw "commit" while the disk fills.
TEST(HandOff, FullDiskAtTheHandOffRelaunchesTheInstalledApplication) {
  updateSandbox box;
  // Room for the job (its image the most of it) and a few MiB more, filled after "commit".
  const auto room = (fs::file_size(box.image) >> 20) + 4;
  ASSERT_EQ(shell("mount -t tmpfs -o size=" + std::to_string(room) + "m tmpfs '" + box.data + "'"),
            0);
  box.startParent("now");
  box.startRun({{"BOOTSTRAP_STOP_AT", "handoff-commit-seen"}});
  ASSERT_TRUE(box.waitStopped());
  ASSERT_TRUE(box.parent->waitExit(std::chrono::seconds(30)).has_value());
  shell("dd if=/dev/zero of='" + box.data + "/filler' bs=64k 2>/dev/null");
  box.signalRun(SIGCONT);
  auto outcome = box.waitRun();
  const std::string message = "write " + box.directory + "/accepted.next: no space left on device";
  EXPECT_EQ(outcome.output, kFailed + message + "\n");
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
  for (const char* kind : {"staging", "previous", "failed"})
    EXPECT_FALSE(exists(box.sibling(kind))) << kind;
  EXPECT_EQ(launches(box, kTicket), 0u);
  EXPECT_EQ(awaitLaunches(box, kRollback, 1), 1u);
  for (const auto& line : box.appLogLines("args=" + kRollback)) {
    EXPECT_NE(line.find("version=1.0.0 cwd=" + box.apps + " "), std::string::npos) << line;
  }
  EXPECT_TRUE(mountsUnder(box.root + "/mount").empty());
  // As far as the disk allows: once there is room again, what was written is whole.
  std::filesystem::remove(box.data + "/filler");
  if (exists(box.directory + "/error")) {
    EXPECT_EQ(readFile(box.directory + "/error"), message);
  }
}

TEST(HandOff, NewApplicationThatCannotBeStopped) {
  // The new application blocks in a write to a frozen file system, where neither
  // SIGTERM nor SIGKILL can end it until the file system thaws.
  TempDir frozen;
  const std::string image = frozen.path + "/frozen.img";
  const std::string mountPoint = frozen.path + "/mnt";
  ASSERT_EQ(
      shell("truncate -s 16M '" + image + "' && mke2fs -q -t ext4 '" + image + "' && mkdir '" +
            mountPoint + "' && mount -o loop '" + image + "' '" + mountPoint + "'"),
      0);
  const std::string script = frozen.path + "/Holvirac";
  writeFile(
      script,
      "#!/bin/sh\necho \"start pid=$$ version=1.1.0 cwd=$PWD args=$*\" >> \"$HOLVIRAC_TEST_LOG\"\n"
      "echo blocked > '" +
          mountPoint + "/file'\n",
      0755);
  {
    updateSandbox box({.fillImage = [&](const std::string& root) {
      bundleOptions options;
      options.executable = script;
      makeBundle(root + "/Holvirac.app", "1.1.0", options);
    }});
    box.startParent("now");
    ASSERT_EQ(shell("fsfreeze -f '" + mountPoint + "'"), 0);
    auto outcome = box.runUpdate();
    EXPECT_EQ(shell("fsfreeze -u '" + mountPoint + "'"), 0);
    expectReported(box, outcome, "updated process could not stop; original backup retained");
    EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.1.0");
    EXPECT_EQ(treeSnapshot(box.sibling("previous")), box.installedSnapshot);
    EXPECT_EQ(failureRecord(box), "(none)");
    EXPECT_EQ(launches(box, kRollback), 0u);
  }
  shell("umount '" + mountPoint + "'");
}

// "accepted" cannot be written after the application committed: nothing moves, and the
// installed application, which quits for the update, is relaunched once it has gone.
TEST(HandOff, AcceptedThatCannotBeWritten) {
  updateSandbox box;
  box.startParent("now");
  fs::create_directories(box.directory + "/accepted");
  auto outcome = box.runUpdate();
  expectReported(
      box, outcome,
      "rename " + box.directory + "/accepted.next " + box.directory + "/accepted: file exists");
  EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
  EXPECT_FALSE(exists(box.sibling("previous")));
  EXPECT_TRUE(std::regex_match(
      failureRecord(box),
      std::regex(R"(\{"at":[0-9]{13},"reason":"preparation_failed","version":"1\.1\.0"\})")))
      << failureRecord(box);
  EXPECT_EQ(launches(box, kTicket), 0u);
  EXPECT_EQ(awaitLaunches(box, kRollback, 1), 1u);
  for (const auto& line : box.appLogLines("args=" + kRollback)) {
    EXPECT_NE(line.find("version=1.0.0 cwd=" + box.apps + " "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace testing_support
