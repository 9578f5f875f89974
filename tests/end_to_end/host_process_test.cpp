// What the host's process leaves behind never decides an update: the relaunched application
// gets the null device on standard input, output and error and default signal handling,
// whatever the host's standard output is (a pipe whose reader has gone, a full pipe nobody
// reads, a reader waiting for its end) and whatever the bootstrap's starter ignored; a host
// that quits after starting the bootstrap closes its pipe for good; and a host that exited is
// seen gone although its own parent has not reaped it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "fixtures.h"
#include "forked_body.h"
#include "holvirac/update_client.h"
#include "primitives/scoped_fd.h"
#include "update_sandbox.h"

namespace testing_support {
namespace {

const std::string kTicket = "--holvirac-update-ticket=";
const std::string kRollback = "--holvirac-update-rollback=";

enum class hostOutput { readerGone, fullPipe, readerWaitingForTheEnd };

// The host's standard output: a pipe, its reader closed, or filled so that a write blocks.
struct hostPipe {
  bootstrap::scopedFd read, write;
  explicit hostPipe(hostOutput how) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    read = bootstrap::scopedFd(ends[0]);
    write = bootstrap::scopedFd(ends[1]);
    if (how == hostOutput::readerGone) read.reset();
    if (how != hostOutput::fullPipe) return;
    const int flags = ::fcntl(write.fd, F_GETFL);
    ::fcntl(write.fd, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'f');
    while (::write(write.fd, chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(write.fd, F_SETFL, flags);
  }
};

// True when every writer of the pipe has closed it; takes what is in it. Never waits.
bool endOfFile(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A host that starts the installed bootstrap through the library with its standard output on
// `outputFd` and its standard error into `errors`, then quits. The bootstrap's ID, or 0.
pid_t startFromHost(const updateSandbox& box, int outputFd, const std::string& errors,
                    const std::map<std::string, std::string>& extra) {
  const std::string result = inForkedChild([&] {
    for (const auto& [name, value] : box.environment(extra))
      ::setenv(name.c_str(), value.c_str(), 1);
    ::signal(SIGPIPE, SIG_IGN);  // the host's own, which the bootstrap must not pass on
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::dup2(outputFd, STDOUT_FILENO);
    int64_t pid = 0;
    hvu_error error;
    if (hvu_start_bootstrap(bootstrapProgram().c_str(), box.directory.c_str(), &pid, &error) !=
        HVU_OK)
      return std::string(error.message);
    return std::to_string(pid);
  });
  return static_cast<pid_t>(std::atol(result.c_str()));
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

// What the relaunched new application logged of its descriptors and signals.
std::string ticketDescription(const updateSandbox& box) {
  const auto lines = box.appLogLines(" described ");
  for (const std::string& line : lines) {
    const auto at = line.find(" described ");
    if (line.ends_with("args=" + kTicket + box.id)) return line.substr(at + 1);
  }
  return "(none)";
}

// What a launched application gets, its soft descriptor limit being `limit`.
std::string defaultWorld(rlim_t limit) {
  return "described stdio=null,null,null ignored= blocked= nofile=" + std::to_string(limit) +
         " args=";
}

// This process's soft limit on open descriptors, which a bootstrap it starts inherits.
rlim_t ownDescriptorLimit() {
  struct rlimit files {};
  ::getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur;
}

void expectConfirmed(const updateSandbox& box, rlim_t limit = ownDescriptorLimit()) {
  EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.1.0");
  EXPECT_FALSE(exists(box.data + "/updates/mac/failure.json"));
  EXPECT_EQ(box.appLogLines("ready written version=1.1.0").size(), 1u);
  EXPECT_EQ(box.appLogLines("args=" + kRollback).size(), 0u);
  EXPECT_EQ(ticketDescription(box), defaultWorld(limit) + kTicket + box.id);
}

TEST(HostOutput, TheHostsStandardOutputNeitherKillsNorHoldsNorOutlivesTheUpdate) {
  struct row {
    const char* name;
    hostOutput how;
  };
  const row rows[] = {
      {"a pipe whose reader has gone", hostOutput::readerGone},
      {"a full pipe nobody reads", hostOutput::fullPipe},
      {"a reader waiting for the end of the pipe", hostOutput::readerWaitingForTheEnd},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    updateSandbox box;
    box.startParent("now");
    hostPipe pipe(r.how);
    ASSERT_TRUE(pipe.write.valid());
    const std::string errors = box.root + "/host.err";
    const std::string gate = box.root + "/gate";
    // The new application writes on both streams before it confirms; it waits at the gate
    // first, while the bootstrap, its watcher and the application all run.
    const pid_t pid = startFromHost(box, pipe.write.fd, errors,
                                    {{"HOLVIRAC_TEST_READY", "stay"},
                                     {"HOLVIRAC_TEST_DESCRIBE", "1"},
                                     {"HOLVIRAC_TEST_STDERR_BYTES", "1000"},
                                     {"HOLVIRAC_TEST_STDERR_GATE", gate},
                                     {"HOLVIRAC_TEST_STDOUT_BYTES", "200000"}});
    ASSERT_GT(pid, 0) << readFile(errors);
    pipe.write.reset();
    ASSERT_TRUE(box.waitFor([&] { return !box.appLogLines("stderr gate").empty(); }))
        << readFile(errors);
    if (r.how == hostOutput::readerWaitingForTheEnd) {
      // The host has quit: its pipe is at its end, though the bootstrap still runs.
      EXPECT_FALSE(processGone(pid));
      EXPECT_TRUE(endOfFile(pipe.read.fd)) << "the pipe is held past the host's exit";
    }
    writeFile(gate, "");
    const hvu_state state = watch(box.directory);
    EXPECT_EQ(state.exists, 0) << state.error << state.message;
    expectConfirmed(box);
    EXPECT_EQ(box.appLogLines("stdout written").size(), 1u);
    EXPECT_EQ(readFile(errors), "");
  }
}

// Started directly by a starter that ignores signals and keeps the macOS default limit of 256
// descriptors, the bootstrap still relaunches the application with default signal handling,
// the null device on every standard descriptor and the starter's descriptor limit, although
// the bootstrap raised its own.
TEST(HostOutput, ARelaunchInheritsNoIgnoredSignalsNorOutput) {
  updateSandbox box;
  const std::string wrapper = box.root + "/ignoring-starter";
  writeFile(wrapper,
            "#!/bin/sh\ntrap '' PIPE TERM HUP USR1\nulimit -Sn 256\nexec '" + box.bootstrap +
                "' \"$@\"\n",
            0755);
  box.bootstrap = wrapper;
  box.startParent("now");
  const runOutcome outcome = box.runUpdate({{"HOLVIRAC_TEST_READY", "exit"},
                                            {"HOLVIRAC_TEST_DESCRIBE", "1"},
                                            {"HOLVIRAC_TEST_STDOUT_BYTES", "1000"},
                                            {"HOLVIRAC_TEST_STDERR_BYTES", "1000"}});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  EXPECT_EQ(outcome.output, "") << "the application writes nothing into the bootstrap's output";
  expectConfirmed(box, 256);
}

// The application commits and exits, but the process that started it never reaps it: the
// exited application stays a zombie. The hand-off sees the exit all the same.
TEST(ParentCheck, AnExitedParentLeftUnreapedByItsOwnParentHandsOff) {
  updateSandbox box;
  const std::string pidFile = box.root + "/parent.pid";
  auto env = box.environment({{"HOLVIRAC_TEST_HANDOFF", "now"}});
  // The shell starts the application in the background and becomes a sleep, which never waits.
  BackgroundProcess holder(
      {"/bin/sh", "-c", "\"$0\" --play-parent \"$1\" & echo $! >\"$2\"; exec sleep 300",
       box.app + "/Contents/MacOS/Holvirac", box.directory, pidFile},
      env, box.apps, box.root + "/parent.out");
  ASSERT_TRUE(box.waitFor([&] { return exists(pidFile) && readFile(pidFile).ends_with("\n"); }));
  const long parent = std::atol(readFile(pidFile).c_str());
  ASSERT_GT(parent, 1);
  box.writeJob();
  writeFile(box.jobFile, jobJson(box.id, box.app, box.data, parent));
  const runOutcome outcome = box.runUpdate({{"HOLVIRAC_TEST_READY", "exit"}});
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.1.0");
  // The scene held: the application ended and its own parent never reaped it.
  const std::string stat = readFile("/proc/" + std::to_string(parent) + "/stat");
  EXPECT_NE(stat.find(") Z "), std::string::npos) << stat;
}

}  // namespace
}  // namespace testing_support
