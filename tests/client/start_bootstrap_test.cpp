// The detached start: a program in a session of its own, not a child of the caller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "fixtures.h"
#include "forked_body.h"
#include "holvirac/update_client.h"
#include "job_tree.h"
#include "test_support.h"

namespace {

using namespace testing_support;

bool waitForFile(const std::string& path) {
  for (int i = 0; i < 1000 && !exists(path); ++i) ::usleep(10000);
  return exists(path);
}

TEST(StartBootstrap, DetachedInItsOwnSessionWithNothingToReap) {
  TempDir dir;
  const std::string out = dir.path + "/out";
  // Stands in for the bootstrap: tells its arguments, session, parent and standard input.
  const std::string program = dir.path + "/bootstrap";
  writeFile(program,
            "#!/bin/sh\n"
            "echo \"$1 $2 sid=$(cut -d' ' -f6 /proc/$$/stat) stdin=$(readlink /proc/$$/fd/0)\""
            " > '" +
                out + ".tmp'\nmv '" + out + ".tmp' '" + out + "'\n",
            0755);
  int64_t pid = 0;
  hvu_error error;
  ASSERT_EQ(hvu_start_bootstrap(program.c_str(), dir.path.c_str(), &pid, &error), HVU_OK)
      << error.message;
  // The watcher is not this process's child either.
  EXPECT_GT(pid, 1);
  ASSERT_TRUE(waitForFile(out));
  const std::string line = readFile(out);
  EXPECT_TRUE(line.starts_with("-job " + dir.path + "/job.json sid=")) << line;
  EXPECT_NE(line.find(" stdin=/dev/null"), std::string::npos) << line;
  const std::string sid =
      line.substr(line.find("sid=") + 4, line.find(" stdin") - line.find("sid=") - 4);
  EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0))) << "a session of its own";
  // Neither the program nor the process between is left for this process to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(StartBootstrap, AProgramThatCannotBeExecuted) {
  TempDir dir;
  const std::string program = dir.path + "/missing";
  int64_t pid = 7;
  hvu_error error;
  EXPECT_EQ(hvu_start_bootstrap(program.c_str(), dir.path.c_str(), &pid, &error), HVU_FAILED);
  EXPECT_EQ(std::string(error.message), "fork/exec " + program + ": no such file or directory");
  EXPECT_EQ(pid, 7);
  EXPECT_EQ(hvu_start_bootstrap("bootstrap", dir.path.c_str(), &pid, &error), HVU_REFUSED);
  EXPECT_STREQ(error.message, "bootstrap path must be absolute");
}

// A program that stands in for the bootstrap, in a job directory of its own.
struct standIn {
  TempDir dir;
  std::string job = dir.path + "/job";
  std::string program = dir.path + "/bootstrap";
  std::string go = dir.path + "/go";  // the program waits for this before its body

  explicit standIn(const std::string& body) {
    std::filesystem::create_directory(job);
    writeFile(program,
              "#!/bin/sh\nwhile [ ! -e '" + go + "' ]; do sleep 0.02; done\n" + body + "\n", 0755);
  }
  void release() const { writeFile(go, ""); }
  hvu_status start(hvu_error& error, int64_t* pid = nullptr) const {
    return hvu_start_bootstrap(program.c_str(), job.c_str(), pid, &error);
  }
  hvu_state state() const {
    hvu_state s;
    hvu_error error;
    EXPECT_EQ(hvu_read_state(job.c_str(), &s, &error), HVU_OK) << error.message;
    return s;
  }
  // The README's watch loop, bounded: until the directory has gone, "error" or the end.
  hvu_state watch() const {
    hvu_state s = state();
    hvu_error error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (s.exists && !s.failed && !s.ended && std::chrono::steady_clock::now() < deadline)
      hvu_wait_state(job.c_str(), &s, &s, 1000, &error);
    return s;
  }
};

// The watcher reports how the program ended, with its line on standard error, and nothing
// before it has.
TEST(StartBootstrap, TheStateTellsHowTheProgramEnded) {
  struct row {
    const char* name;
    std::string body;
    int exitStatus;
    int exitSignal;
    std::string message;
  };
  const row rows[] = {
      {"refused in its preflight",
       "echo 'bootstrap preflight failed: another update of this application is in progress' "
       ">&2; exit 1",
       1, 0, "bootstrap preflight failed: another update of this application is in progress"},
      {"killed", "kill -KILL $$", -1, 9, ""},
      {"ended without its line", "echo 'dyld: Library not loaded' >&2; exit 6", 6, 0,
       "dyld: Library not loaded"},
      {"its line among the relaunched application's",
       "echo 'app: starting' >&2; echo 'bootstrap failed: update canceled' >&2; "
       "echo 'app: more' >&2; exit 1",
       1, 0, "bootstrap failed: update canceled"},
      {"success that left its directory", "exit 0", 0, 0, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    standIn s(r.body);
    hvu_error error;
    ASSERT_EQ(s.start(error), HVU_OK) << error.message;
    const hvu_state running = s.state();
    EXPECT_EQ(running.exists, 1);
    EXPECT_EQ(running.ended, 0);
    s.release();
    const hvu_state ended = s.watch();
    EXPECT_EQ(ended.exists, 1);
    EXPECT_EQ(ended.failed, 0);
    EXPECT_EQ(ended.ended, 1);
    EXPECT_EQ(ended.exit_status, r.exitStatus);
    EXPECT_EQ(ended.exit_signal, r.exitSignal);
    EXPECT_STREQ(ended.message, r.message.c_str());
  }
}

// Every byte the program and what it leaves running write on standard error reaches the
// starter's, also after the program has ended and the starter has gone; the log keeps the
// first 65536 bytes. A starter whose standard error nobody reads any more does not stop the
// program, nor the record of its end.
TEST(StartBootstrap, StandardErrorReachesTheStarterAndTheLogKeepsItsStart) {
  const std::string tail(70000, 'a');
  const std::string body =
      "echo 'bootstrap failed: x' >&2\n"
      "(sleep 0.3; echo relaunched >&2; head -c 70000 /dev/zero | tr '\\0' a >&2) &\n"
      "exit 1";
  const std::string expected = "bootstrap failed: x\nrelaunched\n" + tail;
  for (bool readerGone : {false, true}) {
    SCOPED_TRACE(readerGone ? "nobody reads it" : "a file");
    standIn s(body);
    const std::string out = s.dir.path + "/stderr";
    EXPECT_EQ(inForkedChild([&] {
                int fd;
                if (readerGone) {
                  int ends[2];
                  if (::pipe(ends) != 0) return std::string("pipe");
                  ::close(ends[0]);
                  fd = ends[1];
                } else {
                  fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                }
                ::dup2(fd, STDERR_FILENO);
                ::close(fd);
                hvu_error error;
                return std::string(s.start(error) == HVU_OK ? "" : error.message);
              }),
              "");
    s.release();
    const hvu_state ended = s.watch();
    EXPECT_EQ(ended.ended, 1);
    EXPECT_EQ(ended.exit_status, 1);
    EXPECT_STREQ(ended.message, "bootstrap failed: x");
    const std::string log = s.job + "/bootstrap.log";
    for (int i = 0; i < 500 && std::filesystem::file_size(log) < 65536; ++i) ::usleep(10000);
    EXPECT_EQ(readFile(log), expected.substr(0, 65536));
    if (!readerGone) {
      for (int i = 0; i < 500 && std::filesystem::file_size(out) < expected.size(); ++i)
        ::usleep(10000);
      EXPECT_EQ(readFile(out), expected);
    }
  }
}

// With the caller's standard descriptors closed, the program still gets /dev/null as its
// input and output.
TEST(StartBootstrap, ClosedStandardDescriptorsOfTheCaller) {
  struct row {
    const char* name;
    std::vector<int> closed;
    std::string seen;
  };
  const row rows[] = {
      {"none closed", {}, "in=/dev/null"},
      {"input closed", {0}, "in=/dev/null"},
      {"all three closed", {0, 1, 2}, "in=/dev/null out=/dev/null"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    standIn s("");
    const std::string out = s.dir.path + "/out";
    writeFile(s.program,
              "#!/bin/sh\nprintf 'in=%s' \"$(readlink /proc/$$/fd/0)\" > '" + out +
                  ".tmp'\n[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && printf ' "
                  "out=/dev/null' >> '" +
                  out + ".tmp'\nmv '" + out + ".tmp' '" + out + "'\n",
              0755);
    EXPECT_EQ(inForkedChild([&] {
                for (int fd : r.closed) ::close(fd);
                hvu_error error;
                return std::string(s.start(error) == HVU_OK ? "" : error.message);
              }),
              "");
    ASSERT_TRUE(waitForFile(out));
    EXPECT_EQ(readFile(out), r.seen);
    EXPECT_EQ(s.watch().exit_status, 0);
  }
}

// The watcher killed while the program runs: the program still holds the log's lock, so
// the run has not ended; once it ends too, the run has ended and how is unknown. A second
// start of the job is refused while the first runs.
TEST(StartBootstrap, AKilledWatcher) {
  standIn s("exit 0");
  const std::string watcher = s.dir.path + "/watcher";
  writeFile(s.program,
            "#!/bin/sh\necho $PPID > '" + watcher + ".tmp'; mv '" + watcher + ".tmp' '" + watcher +
                "'\nwhile [ ! -e '" + s.go + "' ]; do sleep 0.02; done\n",
            0755);
  hvu_error error;
  ASSERT_EQ(s.start(error), HVU_OK) << error.message;
  EXPECT_EQ(s.start(error), HVU_REFUSED);
  EXPECT_STREQ(error.message, "bootstrap already started for this job");
  ASSERT_TRUE(waitForFile(watcher));
  ASSERT_EQ(::kill(std::stoi(readFile(watcher)), SIGKILL), 0);
  ::usleep(300000);
  EXPECT_EQ(s.state().ended, 0);
  s.release();
  const hvu_state ended = s.watch();
  EXPECT_EQ(ended.ended, 1);
  EXPECT_EQ(ended.exit_status, -1);
  EXPECT_EQ(ended.exit_signal, 0);

  // The job may be started again; the earlier end no longer counts.
  writeFile(s.program, "#!/bin/sh\nexit 4\n", 0755);
  ASSERT_EQ(s.start(error), HVU_OK) << error.message;
  EXPECT_EQ(s.watch().exit_status, 4);
}

// A host that ignores SIGCHLD, or reaps every child in a handler, and has another child
// running: the start returns at once, and the end is recorded all the same.
TEST(StartBootstrap, WhateverTheCallerDoesWithChildSignals) {
  for (auto how : {childSignals::ignored, childSignals::reapingHandler}) {
    SCOPED_TRACE(nameOf(how));
    standIn s("exit 3");
    s.release();
    EXPECT_EQ(inForkedChild([&] {
                setChildSignals(how);
                const pid_t other = ::fork();
                if (other == 0) {
                  ::sleep(30);
                  ::_exit(0);
                }
                const auto start = std::chrono::steady_clock::now();
                hvu_error error;
                const hvu_status status = s.start(error);
                const auto elapsed = std::chrono::steady_clock::now() - start;
                ::kill(other, SIGKILL);
                if (status != HVU_OK) return std::string(error.message);
                return std::string(elapsed < std::chrono::seconds(15) ? "" : "waited");
              }),
              "");
    EXPECT_EQ(s.watch().exit_status, 3);
  }
}

}  // namespace
