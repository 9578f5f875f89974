#include "primitives/tool_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "primitives/scoped_fd.h"
#include "support/forked_body.h"
#include "support/test_support.h"

namespace bootstrap {
namespace {

using namespace std::chrono_literals;
using testing_support::exists;
using testing_support::TempDir;
using testing_support::writeFile;

struct ToolRunnerTest : ::testing::Test {
  TempDir dir;

  // A shell script in the temp dir, run as the tool.
  std::string tool(const std::string& name, const std::string& body) {
    const std::string path = dir.path + "/" + name;
    writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }
};

Result<std::string> shell(const std::string& script, std::chrono::milliseconds limit = 10s) {
  return commandCancelable("", limit, "/bin/sh", {"-c", script});
}

TEST_F(ToolRunnerTest, SuccessReturnsBothStreamsInterleavedAndUntrimmed) {
  auto output = shell("echo one; echo two >&2; echo three; printf '  \\n' >&2");
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(*output, "one\ntwo\nthree\n  \n");
}

TEST_F(ToolRunnerTest, PassesArgumentsSeparatelyAfterTheProgramPath) {
  auto output = commandCancelable("", 10s, "/bin/sh",
                                  {"-c", "tr '\\0' '|' < /proc/$$/cmdline", "a b", "", "*"});
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(*output, "/bin/sh|-c|tr '\\0' '|' < /proc/$$/cmdline|a b||*|");
}

TEST_F(ToolRunnerTest, ToolInheritsOnlyTheNullDeviceAndTheOutputPipe) {
  scopedFd leaked(::open(dir.path.c_str(), O_RDONLY));  // not close-on-exec
  ASSERT_TRUE(leaked.valid());
  auto output = shell(
      "ls /proc/$$/fd; readlink /proc/$$/fd/0; "
      "[ \"$(readlink /proc/$$/fd/1)\" = \"$(readlink /proc/$$/fd/2)\" ] && echo same");
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(*output, "0\n1\n2\n/dev/null\nsame\n");
}

TEST_F(ToolRunnerTest, LargeOutputIsReturnedWhole) {
  auto output = shell("head -c 5000000 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->size(), 5000000u);
  EXPECT_EQ(output->find_first_not_of('x'), std::string::npos);
}

TEST_F(ToolRunnerTest, FailureTextsNameTheToolAndCarryTheCause) {
  const std::string lines = "  \\n" + std::string(4090, 'a') + "bcdefghij  \\n\\t";
  writeFile(dir.path + "/not-executable", "#!/bin/sh\n", 0644);
  struct row {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    std::string message;
    std::string cause;
    bool answered;  // the tool ran to its end and exited: its own answer
  };
  const row rows[] = {
      {"exit status without output",
       "/bin/sh",
       {"-c", "exit 2"},
       "sh: exit status 2: ",
       "exit status 2",
       true},
      {"exit status with trimmed output",
       "/bin/sh",
       {"-c", "echo '  warning'; echo ' failed ' >&2; exit 7"},
       "sh: exit status 7: warning\n failed",
       "exit status 7",
       true},
      {"unicode white space trimmed",
       "/bin/sh",
       {"-c",
        "printf '\\342\\200\\200\\302\\240 x\\302\\240y \\343\\200\\200\\n\\342\\200\\251'; exit "
        "1"},
       "sh: exit status 1: x\xC2\xA0y",
       "exit status 1",
       true},
      {"invalid UTF-8 is not white space",
       "/bin/sh",
       {"-c", "printf '\\377 x \\302'; exit 1"},
       "sh: exit status 1: \xFF x \xC2",
       "exit status 1",
       true},
      {"output cut to 4096 bytes after trimming",
       "/bin/sh",
       {"-c", "printf '" + lines + "'; head -c 100000 /dev/zero | tr '\\0' ' '; exit 1"},
       "sh: exit status 1: " + std::string(4090, 'a') + "bcdefg",
       "exit status 1",
       true},
      {"signal from elsewhere",
       "/bin/sh",
       {"-c", "echo bye; kill -TERM $$"},
       "sh: signal: terminated: bye",
       "signal: terminated",
       false},
      {"own SIGKILL",
       "/bin/sh",
       {"-c", "kill -KILL $$"},
       "sh: signal: killed: ",
       "signal: killed",
       false},
      {"missing program",
       dir.path + "/missing",
       {},
       "missing: fork/exec " + dir.path + "/missing: no such file or directory: ",
       "fork/exec " + dir.path + "/missing: no such file or directory",
       false},
      {"program not executable",
       dir.path + "/not-executable",
       {},
       "not-executable: fork/exec " + dir.path + "/not-executable: permission denied: ",
       "fork/exec " + dir.path + "/not-executable: permission denied",
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto output = commandCancelable("", 10s, r.program, r.arguments);
    ASSERT_FALSE(output) << *output;
    EXPECT_EQ(output.error().message, r.message);
    ASSERT_NE(output.error().cause, nullptr);
    EXPECT_EQ(output.error().cause->message, r.cause);
    EXPECT_EQ(toolAnswered(output.error()), r.answered);
  }
}

TEST_F(ToolRunnerTest, TimeLimitKillsAHangingTool) {
  struct row {
    const char* name;
    std::string body;
  };
  const row rows[] = {
      {"tool that hangs", "exec sleep 30"},
      // The limit still holds after the tool has closed its output.
      {"tool that closes its output and hangs", "exec >/dev/null 2>&1; exec sleep 30"},
      // The text never reports the SIGKILL the runner sent.
      {"tool that writes and hangs", "echo partial; exec sleep 30"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto start = std::chrono::steady_clock::now();
    auto output = commandCancelable("", 1s, tool("hang", r.body), {});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message, "hang timed out: context deadline exceeded");
    ASSERT_NE(output.error().cause, nullptr);
    EXPECT_EQ(output.error().cause->message, "context deadline exceeded");
    EXPECT_FALSE(toolAnswered(output.error()));
    EXPECT_GE(elapsed, 1s);
    EXPECT_LT(elapsed, 20s);
  }
}

// However few descriptors are left, wherever the run runs short of them (here, in its waiter
// or in the tool's process before the exec), a run either succeeds or says so.
TEST_F(ToolRunnerTest, RunningShortOfDescriptorsIsToldAsSuch) {
  const std::string emfile = "sh: fork/exec /bin/sh: too many open files: ";
  for (int free = 0; free <= 16; ++free) {
    SCOPED_TRACE(free);
    const std::string result = testing_support::inForkedChild([free] {
      const rlimit low{64, 64};
      if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return std::string("setrlimit");
      int last = -1;
      for (int fd; (fd = ::dup(STDIN_FILENO)) >= 0;) last = fd;
      for (int i = 0; i < free; ++i) ::close(last - i);
      auto output = commandCancelable("", 10s, "/bin/sh", {"-c", "echo ran"});
      return output ? *output : output.error().message;
    });
    if (free <= 1 || result != "ran\n") {
      EXPECT_EQ(result, emfile);
    }
  }
}

TEST_F(ToolRunnerTest, MarkerPresentAtATickCancelsTheRun) {
  writeFile(dir.path + "/regular", "");
  struct row {
    const char* name;
    std::string marker;
    std::string body;
  };
  const row rows[] = {
      {"marker there before the start", dir.path + "/cancel", ""},
      {"marker created during the run", dir.path + "/cancel-later",
       "sleep 0.6; : > " + dir.path + "/cancel-later;"},
      {"probe fails with not a directory", dir.path + "/regular/cancel", ""},
  };
  writeFile(dir.path + "/cancel", "");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string started = dir.path + "/started";
    ::unlink(started.c_str());
    const auto start = std::chrono::steady_clock::now();
    auto output = commandCancelable(
        r.marker, 10s, tool("ditto", ": > " + started + "; " + r.body + " exec sleep 30"), {});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message, "ditto timed out: context canceled");
    ASSERT_NE(output.error().cause, nullptr);
    EXPECT_EQ(output.error().cause->message, "context canceled");
    // The marker is first looked at one period after the start, so the tool was started.
    // How far the tool itself got by then depends on the scheduler, except where the tool
    // creates the marker itself, after its first step.
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 10s);
    if (!r.body.empty()) {
      EXPECT_TRUE(exists(started));
    }
  }
}

TEST_F(ToolRunnerTest, AbsentMarkerLetsTheToolFinish) {
  auto output =
      commandCancelable(dir.path + "/cancel", 10s, "/bin/sh", {"-c", "sleep 0.7; echo done"});
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(*output, "done\n");
}

// What a tool leaves running must not hold the run: the call returns at the tool's end or
// at the limit, and the descendant is stopped with the tool's group. The descendant cannot
// end by itself: a call that waited for it would reach the limit and give its error instead,
// or never return. The descendant holds a FIFO open for writing; the FIFO reports a hang-up
// once it is gone.
TEST_F(ToolRunnerTest, DescendantsNeitherHoldTheRunNorOutliveIt) {
  struct row {
    const char* name;
    std::string body;
    bool succeeds;
    std::string result;  // the output, or the error text
  };
  const row rows[] = {
      {"tool exits, descendant keeps the pipe", "sleep 3600 & echo ok; exit 0", true, "ok\n"},
      {"tool exits with a status, descendant keeps the pipe", "sleep 3600 & echo no; exit 4", false,
       "tool: exit status 4: no"},
      {"tool hangs beside a descendant", "sleep 3600 & echo partial; exec sleep 30", false,
       "tool timed out: context deadline exceeded"},
      {"the waiter killed while the tool runs", "echo partial; kill -KILL $PPID; exec sleep 30",
       false, "tool: wait: exit status lost: partial"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string fifo = dir.path + "/alive";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    scopedFd alive(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(alive.valid());
    auto output = commandCancelable("", 1s, tool("tool", "exec 3>" + fifo + "\n" + r.body), {});
    if (r.succeeds) {
      ASSERT_TRUE(output) << output.error().message;
      EXPECT_EQ(*output, r.result);
    } else {
      ASSERT_FALSE(output) << *output;
      EXPECT_EQ(output.error().message, r.result);
    }
    pollfd entry{alive.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 10000), 1) << "the descendant still runs";
    EXPECT_NE(entry.revents & POLLHUP, 0);
  }
}

TEST_F(ToolRunnerTest, ExitStatusHoldsWhateverTheProcessDoesWithChildSignals) {
  struct row {
    const char* name;
    std::string script;
    std::string result;
  };
  const row rows[] = {
      {"success", "echo ok", "ok\n"},
      {"exit status", "echo out; exit 3", "sh: exit status 3: out"},
      {"signal", "kill -TERM $$", "sh: signal: terminated: "},
      {"limit", "exec sleep 30", "sh timed out: context deadline exceeded"},
  };
  // A host's handling, set in a child of the test; the tool runs as in the bootstrap.
  for (auto how :
       {testing_support::childSignals::ignored, testing_support::childSignals::reapingHandler}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(testing_support::nameOf(how)) + ": " + r.name);
      EXPECT_EQ(testing_support::inForkedChild([&] {
                  testing_support::setChildSignals(how);
                  auto output = shell(r.script, 1s);
                  return output ? *output : output.error().message;
                }),
                r.result);
    }
  }
}

}  // namespace
}  // namespace bootstrap
