// The installed bootstrap killed (SIGKILL) at each step of the hand-off, the swap and the
// rollback, stopped there by its test-build stop points rather than by timing: every time
// a complete application that starts lies at App. Each row is a test of its own, so that
// ctest runs them at once; rows run in one process share one image.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "update_sandbox.h"

namespace testing_support {
namespace {

struct killRow {
  const char* name;
  const char* point;         // BOOTSTRAP_STOP_AT
  const char* readyMode;     // HOLVIRAC_TEST_READY of the new application
  const char* versionAtApp;  // what App holds after the kill
};

const killRow kKillRows[] = {
    {"CommitSeen", "handoff-commit-seen", "stay", "1.0.0"},
    {"AcceptedWritten", "handoff-accepted", "stay", "1.0.0"},
    {"SwapStart", "swap-start", "stay", "1.0.0"},
    {"BetweenTheSwapSteps", "swap-between", "stay", "1.0.0"},
    {"Swapped", "swap-done", "stay", "1.1.0"},
    {"TicketLaunched", "ticket-launched", "stay", "1.1.0"},
    {"ReadinessPoll", "readiness-pause", "never", "1.1.0"},
    {"ReadySeen", "ready-seen", "stay", "1.1.0"},
    {"RollbackStart", "rollback-start", "exit-without", "1.1.0"},
    {"BetweenTheRollbackSteps", "rollback-between", "exit-without", "1.0.0"},
    {"RolledBack", "rollback-done", "exit-without", "1.0.0"},
    {"RollbackRecorded", "rollback-recorded", "exit-without", "1.0.0"},
};

struct SwapKill : ::testing::TestWithParam<killRow> {};

TEST_P(SwapKill, LeavesARunnableApplicationAtApp) {
  const killRow& row = GetParam();
  updateSandbox box({.image = sharedTargetImage()});
  box.startParent("now");
  box.startRun({{"BOOTSTRAP_STOP_AT", row.point}, {"HOLVIRAC_TEST_READY", row.readyMode}});
  ASSERT_TRUE(box.waitStopped()) << "never reached " << row.point;
  box.signalRun(SIGKILL);
  const runOutcome outcome = box.waitRun();
  EXPECT_EQ(outcome.exitCode, -1) << "killed, not ended: " << outcome.output;
  box.killApplications();

  EXPECT_EQ(updateSandbox::bundleVersion(box.app), row.versionAtApp);
  if (std::string(row.versionAtApp) == "1.0.0") {
    EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
  }
  // It starts: run with no argument, the application logs its start and exits 0.
  const processResult started =
      runProgram({box.app + "/Contents/MacOS/Holvirac"}, box.environment({}), box.apps);
  EXPECT_EQ(started.exitCode, 0) << started.err;
  // Its line is the one without arguments; a ticket launch may log its own start later.
  const std::string expected =
      " version=" + std::string(row.versionAtApp) + " cwd=" + box.apps + " args=";
  size_t withoutArguments = 0;
  for (const auto& line : box.appLogLines(" cwd=" + box.apps + " args=")) {
    if (line.ends_with(" args=")) {
      ++withoutArguments;
      EXPECT_TRUE(line.ends_with(expected)) << line;
    }
  }
  EXPECT_EQ(withoutArguments, 1u);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, SwapKill, ::testing::ValuesIn(kKillRows),
                         [](const ::testing::TestParamInfo<killRow>& info) {
                           return std::string(info.param.name);
                         });

// Where the file system refuses the exchange (HFS+), the swap falls back to two renames, and
// a kill between them leaves nothing at App: the old version survives only in the previous
// bundle. This is the moment of risk the exchange removes everywhere else.
TEST(SwapKillWithoutExchange, BetweenTheRenamesAppIsMissing) {
  updateSandbox box;
  box.launcher = {refuseExchangeProgram()};
  box.startParent("now");
  box.startRun({{"BOOTSTRAP_STOP_AT", "swap-renames-between"}});
  ASSERT_TRUE(box.waitStopped());
  box.signalRun(SIGKILL);
  box.waitRun();
  EXPECT_FALSE(exists(box.app));
  EXPECT_EQ(treeSnapshot(box.sibling("previous")), box.installedSnapshot);
  EXPECT_EQ(updateSandbox::bundleVersion(box.sibling("staging")), "1.1.0");
}

}  // namespace
}  // namespace testing_support
