// Runs of the installed bootstrap that overlap: one run at a time per application folder,
// and a rollback that moves aside only the bundle its own swap installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "update_sandbox.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

const std::string kRefused =
    "bootstrap preflight failed: another update of this application is in progress\n";
const std::string kSecondId = "1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d";

// Another job for the sandbox's application, in the same data directory, whose run is
// started separately from the sandbox's own.
struct otherJob {
  std::string id;
  std::string directory;
  std::string output;
  std::unique_ptr<BackgroundProcess> run;

  otherJob(const updateSandbox& box, const std::string& jobId, long long parent) : id(jobId) {
    jobOptions job;
    job.data = box.data;
    job.id = id;
    job.app = box.app;
    job.parent = parent;
    job.image = box.image;
    job.version = box.options.targetVersion;
    directory = makeJob(job);
    output = box.root + "/bootstrap-" + id + ".out";
  }

  void start(const updateSandbox& box) {
    run = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{bootstrapProgram(), "-job", directory + "/job.json"},
        box.environment({}), "", output);
  }
};

int exitCodeOf(std::optional<int> status) {
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// A refused run wrote nothing in its job directory and put no bundle beside the application.
void expectRefusedUntouched(const updateSandbox& box, const std::string& id,
                            const std::string& directory, const std::string& snapshot) {
  EXPECT_EQ(treeSnapshot(directory), snapshot);
  for (const char* kind : {"staging", "previous", "failed"})
    EXPECT_FALSE(exists(box.apps + "/.Holvirac-" + kind + "-" + id + ".app")) << kind;
}

TEST(ConcurrentRuns, TwoRunsStartedTogetherForOneApplication) {
  // Neither job's parent ever hands off: the run that proceeds waits after "prepared".
  updateSandbox box;
  box.writeJob();
  otherJob second(box, kSecondId, ::getpid());
  const std::string firstSnapshot = treeSnapshot(box.directory);
  const std::string secondSnapshot = treeSnapshot(second.directory);
  box.startRun();
  second.start(box);

  std::optional<int> firstStatus, secondStatus;
  ASSERT_TRUE(box.waitFor([&] {
    firstStatus = box.run_->waitExit(std::chrono::milliseconds(0));
    secondStatus = second.run->waitExit(std::chrono::milliseconds(0));
    return firstStatus || secondStatus;
  }));
  ASSERT_FALSE(firstStatus && secondStatus) << "exactly one run proceeds";
  const bool firstRefused = firstStatus.has_value();
  const std::string refusedDirectory = firstRefused ? box.directory : second.directory;
  const std::string proceedingDirectory = firstRefused ? second.directory : box.directory;
  EXPECT_EQ(exitCodeOf(firstRefused ? firstStatus : secondStatus), 1);
  EXPECT_EQ(readFile(firstRefused ? box.root + "/bootstrap.out" : second.output), kRefused);
  expectRefusedUntouched(box, firstRefused ? box.id : second.id, refusedDirectory,
                         firstRefused ? firstSnapshot : secondSnapshot);

  // The other run stages as usual; canceled, it leaves the application as it was.
  ASSERT_TRUE(box.waitFor([&] { return exists(proceedingDirectory + "/prepared"); }));
  writeFile(proceedingDirectory + "/cancel", "");
  auto& proceeding = firstRefused ? second.run : box.run_;
  EXPECT_EQ(exitCodeOf(proceeding->waitExit(std::chrono::minutes(2))), 1);
  EXPECT_EQ(readFile(proceedingDirectory + "/error"), "update canceled");
  EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
  EXPECT_TRUE(mountsUnder(box.root).empty());
}

TEST(ConcurrentRuns, RunStartedWhileAnotherWaitsForReady) {
  updateSandbox box;
  box.startParent("now");
  box.startRun({{"HOLVIRAC_TEST_READY", "never"}});
  ASSERT_TRUE(box.waitFor([&] { return !box.appLogLines("--holvirac-update-ticket=").empty(); }));

  otherJob second(box, kSecondId, ::getpid());
  const std::string secondSnapshot = treeSnapshot(second.directory);
  const std::string newSnapshot = treeSnapshot(box.app);
  second.start(box);
  EXPECT_EQ(exitCodeOf(second.run->waitExit(std::chrono::minutes(1))), 1);
  EXPECT_EQ(readFile(second.output), kRefused);
  expectRefusedUntouched(box, second.id, second.directory, secondSnapshot);
  EXPECT_EQ(treeSnapshot(box.app), newSnapshot);
  EXPECT_EQ(treeSnapshot(box.sibling("previous")), box.installedSnapshot);

  // The first run is undisturbed: confirmed ready, it completes the update.
  writeFile(box.directory + "/ready", "1.1.0");
  auto outcome = box.waitRun();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.1.0");
  EXPECT_FALSE(exists(box.sibling("previous")));

  // The new application still runs but holds no lock: the next run gets past the preflight.
  ASSERT_TRUE(box.appLogLines("got SIGTERM").empty());
  second.start(box);
  EXPECT_EQ(exitCodeOf(second.run->waitExit(std::chrono::minutes(1))), 1);
  EXPECT_EQ(readFile(second.output), kRefused + "bootstrap failed: update version invalid\n");
}

TEST(ConcurrentRuns, KilledRunLeavesTheFolderFree) {
  updateSandbox box;
  box.startRun();
  ASSERT_TRUE(box.waitFor([&] { return exists(box.directory + "/prepared"); }));
  box.run_->signal(SIGKILL);
  ASSERT_TRUE(box.run_->waitExit(std::chrono::seconds(30)));

  otherJob second(box, kSecondId, ::getpid());
  second.start(box);
  ASSERT_TRUE(box.waitFor([&] { return exists(second.directory + "/prepared"); }));
  writeFile(second.directory + "/cancel", "");
  EXPECT_EQ(exitCodeOf(second.run->waitExit(std::chrono::minutes(2))), 1);
  EXPECT_EQ(readFile(second.output), "bootstrap failed: update canceled\n");
}

// An account that cannot write the application folder (nobody) can read it and hold its
// flock as long as it likes: no update is held back by that, and the update lock the run
// made beside the application is one it cannot open.
TEST(ConcurrentRuns, AnotherAccountHoldingTheFolderHoldsNoUpdateBack) {
  updateSandbox box;
  ASSERT_EQ(::chmod(box.root.c_str(), 0755), 0);
  int hold[2], ready[2];
  ASSERT_EQ(::pipe(hold), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ::close(hold[1]);
    const int folder = ::open(box.apps.c_str(), O_RDONLY | O_DIRECTORY);
    const char taken =
        ::setuid(65534) == 0 && folder >= 0 && ::flock(folder, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    if (::write(ready[1], &taken, 1) != 1) ::_exit(1);
    char byte;
    while (::read(hold[0], &byte, 1) > 0) {
    }
    const int lock = ::open((box.apps + "/.Holvirac-update.lock").c_str(), O_RDONLY);
    ::_exit(lock < 0 && errno == EACCES ? 0 : 1);
  }
  ::close(hold[0]);
  char taken = 'n';
  ASSERT_EQ(::read(ready[0], &taken, 1), 1);
  ASSERT_EQ(taken, 'y');

  box.startParent("now");
  auto outcome = box.runUpdate();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.1.0");
  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nobody opened the update lock";
}

TEST(ConcurrentRuns, RunForAnApplicationInAnotherFolderIsNotHeldBack) {
  updateSandbox waiting;
  waiting.startRun();
  ASSERT_TRUE(waiting.waitFor([&] { return exists(waiting.directory + "/prepared"); }));

  updateSandbox other;
  other.startParent("now");
  auto outcome = other.runUpdate();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(updateSandbox::bundleVersion(other.app), "1.1.0");

  writeFile(waiting.directory + "/cancel", "");
  EXPECT_EQ(waiting.waitRun().output, "bootstrap failed: update canceled\n");
}

TEST(ConcurrentRuns, RollbackLeavesABundleThatReplacedTheUpdatedOneInPlace) {
  updateSandbox box;
  box.startParent("now");
  box.startRun({{"HOLVIRAC_TEST_READY", "never"}});
  ASSERT_TRUE(box.waitFor([&] { return !box.appLogLines("--holvirac-update-ticket=").empty(); }));
  // Behind the run's back: the updated bundle goes elsewhere, another takes its place.
  fs::rename(box.app, box.root + "/moved-away.app");
  makeBundle(box.app, "9.9.9");
  const std::string replacement = treeSnapshot(box.app);

  auto outcome = box.waitRun();
  const std::string message =
      "rollback move failed: " + box.app + " is no longer the bundle that this update installed";
  EXPECT_EQ(outcome.output, "bootstrap failed: " + message + "\n");
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(readFile(box.directory + "/error"), message);
  EXPECT_EQ(treeSnapshot(box.app), replacement);
  EXPECT_EQ(treeSnapshot(box.sibling("previous")), box.installedSnapshot);
  EXPECT_FALSE(exists(box.sibling("failed")));
  EXPECT_EQ(updateSandbox::bundleVersion(box.root + "/moved-away.app"), "1.1.0");
  EXPECT_FALSE(exists(box.data + "/updates/mac/failure.json"));
  EXPECT_TRUE(box.appLogLines("--holvirac-update-rollback=").empty());
  EXPECT_TRUE(mountsUnder(box.root).empty());
}

}  // namespace
}  // namespace testing_support
