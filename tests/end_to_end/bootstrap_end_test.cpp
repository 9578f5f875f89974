// The application can always tell that the installed bootstrap has ended, and how, through
// the library that started it: refused in its preflight, killed mid-run, or after a whole
// update. Its standard error, and that of the application it relaunches, reaches the
// application that started it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "forked_body.h"
#include "holvirac/update_client.h"
#include "primitives/folder_lock.h"
#include "update_sandbox.h"

namespace testing_support {
namespace {

// Starts the installed bootstrap on the sandbox's job through the library, from a child of
// the test with the sandbox's environment and with standard output and error on `output`.
pid_t startThroughLibrary(const updateSandbox& box, const std::string& output,
                          const std::map<std::string, std::string>& extra = {}) {
  const std::string result = inForkedChild([&] {
    for (const auto& [name, value] : box.environment(extra))
      ::setenv(name.c_str(), value.c_str(), 1);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    int64_t pid = 0;
    hvu_error error;
    if (hvu_start_bootstrap(bootstrapProgram().c_str(), box.directory.c_str(), &pid, &error) !=
        HVU_OK)
      return std::string(error.message);
    return std::to_string(pid);
  });
  return static_cast<pid_t>(std::atol(result.c_str()));
}

// The README's watch loop, bounded: until the job directory has gone, "error" or the end.
hvu_state watch(const std::string& directory, const std::function<bool(const hvu_state&)>& until) {
  hvu_state state;
  hvu_error error;
  EXPECT_EQ(hvu_read_state(directory.c_str(), &state, &error), HVU_OK) << error.message;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!until(state) && std::chrono::steady_clock::now() < deadline)
    hvu_wait_state(directory.c_str(), &state, &state, 1000, &error);
  return state;
}

bool over(const hvu_state& s) { return !s.exists || s.failed || s.ended; }

TEST(BootstrapEnd, RefusedInItsPreflightBecauseAnotherProcessHoldsTheFolder) {
  updateSandbox box;
  box.writeJob();
  auto held = bootstrap::lockApplicationFolder(box.apps);
  ASSERT_TRUE(held) << held.error().message;
  const std::string output = box.root + "/starter.out";
  ASSERT_GT(startThroughLibrary(box, output), 0) << readFile(output);
  const hvu_state state = watch(box.directory, over);
  EXPECT_EQ(state.exists, 1);
  EXPECT_EQ(state.failed, 0);
  EXPECT_EQ(state.ended, 1);
  EXPECT_EQ(state.exit_status, 1);
  EXPECT_EQ(state.exit_signal, 0);
  EXPECT_STREQ(state.message,
               "bootstrap preflight failed: another update of this application is in progress");
  EXPECT_EQ(readFile(output),
            "bootstrap preflight failed: another update of this application is in progress\n");
  EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
}

TEST(BootstrapEnd, KilledWhileItWaitsForTheCommit) {
  updateSandbox box;
  box.writeJob();  // the test is the parent, which never hands off
  const std::string output = box.root + "/starter.out";
  const pid_t pid = startThroughLibrary(box, output);
  ASSERT_GT(pid, 0) << readFile(output);
  const hvu_state prepared =
      watch(box.directory, [](const hvu_state& s) { return s.prepared || over(s); });
  ASSERT_EQ(prepared.prepared, 1) << prepared.error << prepared.message;
  EXPECT_EQ(prepared.ended, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const hvu_state state = watch(box.directory, over);
  EXPECT_EQ(state.exists, 1);
  EXPECT_EQ(state.failed, 0);
  EXPECT_EQ(state.ended, 1);
  EXPECT_EQ(state.exit_status, -1);
  EXPECT_EQ(state.exit_signal, SIGKILL);
  EXPECT_STREQ(state.message, "");
}

TEST(BootstrapEnd, AWholeUpdateEndsWithTheDirectoryGone) {
  updateSandbox box;
  box.startParent("now");
  const std::string output = box.root + "/starter.out";
  ASSERT_GT(startThroughLibrary(box, output, {{"HOLVIRAC_TEST_READY", "exit"}}), 0)
      << readFile(output);
  const hvu_state state = watch(box.directory, over);
  EXPECT_EQ(state.exists, 0) << state.error << state.message;
  EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.1.0");
  EXPECT_EQ(readFile(output), "");
}

// The new application complains on standard error and exits before "ready"; the old one is
// started again. The bootstrap's line reaches the starter; the application's standard error
// is the null device, as a launched application's is.
TEST(BootstrapEnd, OnlyTheBootstrapsStandardErrorReachesTheStarter) {
  updateSandbox box;
  box.startParent("now");
  const std::string output = box.root + "/starter.out";
  ASSERT_GT(startThroughLibrary(box, output, {{"HOLVIRAC_TEST_READY", "bogus"}}), 0)
      << readFile(output);
  const hvu_state state = watch(box.directory, [](const hvu_state& s) { return s.ended != 0; });
  EXPECT_EQ(state.failed, 1);
  EXPECT_EQ(state.ended, 1);
  EXPECT_EQ(state.exit_status, 1);
  EXPECT_STREQ(state.message, "bootstrap failed: updated application exited before ready");
  EXPECT_EQ(readFile(output), "bootstrap failed: updated application exited before ready\n");
  EXPECT_EQ(box.appLogLines("bad HOLVIRAC_TEST_READY bogus").size(), 1u);
  EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.0.0");
}

}  // namespace
}  // namespace testing_support
