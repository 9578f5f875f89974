// An update started through the library never depends on what the starter does with its
// standard error, nor on the library's watcher staying alive: a full pipe nobody reads, a
// closed descriptor, or a watcher killed before the swap, after it, or while the relaunched
// application writes. A good update installs and confirms; a refused run tells its end.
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
#include "primitives/scoped_fd.h"
#include "update_sandbox.h"

namespace testing_support {
namespace {

enum class starterError { file, fullPipe, closed };

// A pipe whose buffer is full and whose reader never reads: a write to it blocks.
struct fullPipe {
  bootstrap::scopedFd read, write;
  fullPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    read = bootstrap::scopedFd(ends[0]);
    write = bootstrap::scopedFd(ends[1]);
    const int flags = ::fcntl(write.fd, F_GETFL);
    ::fcntl(write.fd, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'f');
    while (::write(write.fd, chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(write.fd, F_SETFL, flags);
  }
};

// Starts the installed bootstrap through the library from a child of the test, standard
// output on `output` and standard error as `how` says; returns the bootstrap's ID.
pid_t startWith(const updateSandbox& box, starterError how, int pipeFd, const std::string& output,
                const std::map<std::string, std::string>& extra) {
  const std::string result = inForkedChild([&] {
    for (const auto& [name, value] : box.environment(extra))
      ::setenv(name.c_str(), value.c_str(), 1);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    if (how == starterError::file) ::dup2(fd, STDERR_FILENO);
    if (how == starterError::fullPipe) ::dup2(pipeFd, STDERR_FILENO);
    if (how == starterError::closed) ::close(STDERR_FILENO);
    int64_t pid = 0;
    hvu_error error;
    if (hvu_start_bootstrap(bootstrapProgram().c_str(), box.directory.c_str(), &pid, &error) !=
        HVU_OK)
      return std::string(error.message);
    return std::to_string(pid);
  });
  return static_cast<pid_t>(std::atol(result.c_str()));
}

// The parent of `pid`, from /proc: the bootstrap's is the library's watcher.
pid_t parentOf(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  return static_cast<pid_t>(std::atol(stat.c_str() + close + 4));  // ") S PPID"
}

// Until the directory has gone, "error" or the end; bounded so that a hang fails the test.
hvu_state watch(const std::string& directory) {
  hvu_state state;
  hvu_error error;
  EXPECT_EQ(hvu_read_state(directory.c_str(), &state, &error), HVU_OK) << error.message;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (state.exists && !state.failed && !state.ended &&
         std::chrono::steady_clock::now() < deadline)
    hvu_wait_state(directory.c_str(), &state, &state, 1000, &error);
  return state;
}

void killWatcher(pid_t bootstrapPid) {
  const pid_t watcher = parentOf(bootstrapPid);
  ASSERT_GT(watcher, 1);
  ASSERT_EQ(::kill(watcher, SIGKILL), 0);
  for (int i = 0; i < 1000 && !processGone(watcher); ++i) ::usleep(10000);
  ASSERT_TRUE(processGone(watcher));
}

TEST(HostStandardError, NeitherTheStartersStandardErrorNorTheWatchersDeathHoldsAnUpdate) {
  enum class killAt { never, beforeSwap, afterSwap, whileWriting };
  struct row {
    const char* name;
    starterError how;
    bool refused;  // the test holds the application folder: the preflight refuses the run
    killAt kill;
  };
  const row rows[] = {
      {"a full pipe nobody reads, refused run", starterError::fullPipe, true, killAt::never},
      {"a full pipe nobody reads, whole update", starterError::fullPipe, false, killAt::never},
      {"closed, refused run", starterError::closed, true, killAt::never},
      {"closed, whole update", starterError::closed, false, killAt::never},
      {"watcher killed before the swap", starterError::file, false, killAt::beforeSwap},
      {"watcher killed after the swap", starterError::file, false, killAt::afterSwap},
      {"watcher killed while the relaunched application writes", starterError::file, false,
       killAt::whileWriting},
      {"the relaunched application writes 200 KB first", starterError::file, false, killAt::never},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    updateSandbox box;
    fullPipe pipe;
    ASSERT_TRUE(pipe.write.valid());
    const std::string output = box.root + "/starter.out";
    const std::string gate = box.root + "/gate";
    if (r.refused) {
      box.writeJob();
      auto held = bootstrap::lockApplicationFolder(box.apps);
      ASSERT_TRUE(held) << held.error().message;
      ASSERT_GT(startWith(box, r.how, pipe.write.fd, output, {}), 0) << readFile(output);
      const hvu_state state = watch(box.directory);
      EXPECT_EQ(state.ended, 1);
      EXPECT_EQ(state.exit_status, 1);
      EXPECT_STREQ(state.message,
                   "bootstrap preflight failed: another update of this application is in progress");
      continue;
    }
    box.startParent(r.kill == killAt::beforeSwap ? "late:3000" : "now");
    std::map<std::string, std::string> extra = {{"HOLVIRAC_TEST_READY", "exit"},
                                                {"HOLVIRAC_TEST_STDERR_BYTES", "200000"}};
    if (r.kill == killAt::afterSwap || r.kill == killAt::whileWriting) {
      extra["HOLVIRAC_TEST_STDERR_GATE"] = gate;
      extra["HOLVIRAC_TEST_STDERR_GATE_AFTER"] = r.kill == killAt::afterSwap ? "0" : "8000";
    }
    const pid_t pid = startWith(box, r.how, pipe.write.fd, output, extra);
    ASSERT_GT(pid, 0) << readFile(output);
    if (r.kill == killAt::beforeSwap) {
      ASSERT_TRUE(box.waitFor([&] { return exists(box.directory + "/prepared"); }));
      killWatcher(pid);
      ASSERT_FALSE(exists(box.sibling("previous"))) << "swapped already";
    } else if (r.kill != killAt::never) {
      ASSERT_TRUE(box.waitFor([&] { return !box.appLogLines("stderr gate").empty(); }));
      killWatcher(pid);
      writeFile(gate, "");
    }
    const hvu_state state = watch(box.directory);
    EXPECT_EQ(state.exists, 0) << state.error << state.message;
    EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.1.0");
    EXPECT_FALSE(exists(box.data + "/updates/mac/failure.json"));
    EXPECT_EQ(box.appLogLines("ready written version=1.1.0").size(), 1u);
  }
}

}  // namespace
}  // namespace testing_support
