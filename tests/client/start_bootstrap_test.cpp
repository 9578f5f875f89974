// The detached start: a program in a session of its own, not a child of the caller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "forked_body.h"
#include "holvirac/update_client.h"
#include "job_tree.h"
#include "primitives/scoped_fd.h"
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
// program, nor the record of its end. What the program leaves running writes only once the
// test has seen the end recorded.
TEST(StartBootstrap, StandardErrorReachesTheStarterAndTheLogKeepsItsStart) {
  const std::string tail(70000, 'a');
  const std::string expected = "bootstrap failed: x\nrelaunched\n" + tail;
  for (bool readerGone : {false, true}) {
    SCOPED_TRACE(readerGone ? "nobody reads it" : "a file");
    TempDir gate;
    const std::string late = gate.path + "/late";  // created once the end is recorded
    standIn s(
        "echo 'bootstrap failed: x' >&2\n"
        "(while [ ! -e '" +
        late +
        "' ]; do sleep 0.02; done; echo relaunched >&2; "
        "head -c 70000 /dev/zero | tr '\\0' a >&2) &\n"
        "exit 1");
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
    writeFile(late, "");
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

// The program gets /dev/null as its input and output, whether the caller's standard
// descriptors are open or closed: it never holds the caller's output.
TEST(StartBootstrap, ClosedStandardDescriptorsOfTheCaller) {
  struct row {
    const char* name;
    std::vector<int> closed;
    std::string seen;
  };
  const row rows[] = {
      {"none closed", {}, "in=/dev/null out=/dev/null"},
      {"input closed", {0}, "in=/dev/null out=/dev/null"},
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
  const pid_t watcherPid = std::stoi(readFile(watcher));
  ASSERT_EQ(::kill(watcherPid, SIGKILL), 0);
  // Bounded only to prove that it goes.
  for (int i = 0; i < 1000 && !processGone(watcherPid); ++i) ::usleep(10000);
  ASSERT_TRUE(processGone(watcherPid));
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

// A file system that fills up after the start: neither the log nor the end record can be
// written. The run has ended all the same, says why nothing is recorded, and is no update
// in progress.
TEST(StartBootstrap, ARunOnAFullDiskHasEndedAndSaysWhyNothingIsRecorded) {
  TempDir dir;
  MountSweeper sweeper{dir.path};
  const std::string data = dir.path + "/data";
  const std::string app = dir.path + "/Applications/Holvirac.app";
  std::filesystem::create_directories(app);
  std::filesystem::create_directory(data);
  ASSERT_EQ(shell("mount -t tmpfs -o size=1m tmpfs '" + data + "'"), 0);
  const std::string job = data + "/updates/mac/" + kJobId;
  std::filesystem::create_directories(job);
  writeFile(job + "/job.json", jobJson(kJobId, app, data, ::getpid()));
  const std::string go = dir.path + "/go";
  const std::string program = dir.path + "/bootstrap";
  writeFile(program,
            "#!/bin/sh\nwhile [ ! -e '" + go +
                "' ]; do sleep 0.02; done\necho 'bootstrap failed: write: no space' >&2\nexit 1\n",
            0755);
  hvu_error error;
  ASSERT_EQ(hvu_start_bootstrap(program.c_str(), job.c_str(), nullptr, &error), HVU_OK)
      << error.message;
  ASSERT_NE(shell("dd if=/dev/zero of='" + data + "/fill' bs=64k 2>/dev/null"), 0);
  writeFile(go, "");
  hvu_state s{};
  for (int i = 0; i < 3000 && !s.ended; ++i) {
    ASSERT_EQ(hvu_read_state(job.c_str(), &s, &error), HVU_OK) << error.message;
    ::usleep(10000);
  }
  EXPECT_EQ(s.ended, 1);
  EXPECT_EQ(s.exit_status, -1);
  EXPECT_STREQ(s.message, "bootstrap ended unrecorded: no space left on device");
  EXPECT_EQ(hvu_update_in_progress(data.c_str(), app.c_str(), &error), HVU_OK) << error.message;
}

// Hard links planted at the names of the watcher's temporaries, to a file outside the job:
// the log and the end record are made afresh, and the outside file stays as it was.
// The watcher's files are made afresh, never through a link planted at a temporary's name,
// and get the mode of every control file, 0600, whatever the caller's umask.
TEST(StartBootstrap, NeverWritesThroughHardLinksAtTheWatchersTemporaries) {
  standIn s("echo 'bootstrap failed: x' >&2; exit 1");
  const std::string outside = s.dir.path + "/outside";
  writeFile(outside, "someone else's file");
  for (const char* name : {"/bootstrap.log.next", "/bootstrap.end.next"})
    ASSERT_EQ(::link(outside.c_str(), (s.job + name).c_str()), 0) << name;
  hvu_error error;
  const mode_t callersMask = ::umask(022);
  const hvu_status started = s.start(error);
  ::umask(callersMask);
  ASSERT_EQ(started, HVU_OK) << error.message;
  s.release();
  const hvu_state ended = s.watch();
  EXPECT_EQ(ended.exit_status, 1);
  EXPECT_STREQ(ended.message, "bootstrap failed: x");
  EXPECT_EQ(readFile(outside), "someone else's file");
  for (const char* name : {"/bootstrap.log", "/bootstrap.end"}) {
    struct stat info {};
    ASSERT_EQ(::lstat((s.job + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
  }
}

// Two starts of one job at the same moment, from two threads, round after round: exactly
// one starts the program, which runs until the test releases it, and the other is refused.
TEST(StartBootstrap, TwoStartsAtOnceStartOneRun) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    standIn s("exit 0");
    hvu_status status[2] = {HVU_FAILED, HVU_FAILED};
    hvu_error errors[2]{};
    int64_t pids[2] = {0, 0};
    std::latch together(2);
    std::vector<std::thread> starters;
    for (int i = 0; i < 2; ++i)
      starters.emplace_back([&, i] {
        together.arrive_and_wait();
        status[i] = s.start(errors[i], &pids[i]);
      });
    for (std::thread& starter : starters) starter.join();
    // Before any check: every program started ends before its directory goes. Bounded
    // only to prove that it does.
    s.release();
    for (int i = 0; i < 2; ++i) {
      if (status[i] != HVU_OK) continue;
      const auto pid = static_cast<pid_t>(pids[i]);
      for (int wait = 0; wait < 6000 && !processGone(pid); ++wait) ::usleep(10000);
      EXPECT_TRUE(processGone(pid)) << "program " << pid << " still runs";
    }
    const int started = (status[0] == HVU_OK) + (status[1] == HVU_OK);
    EXPECT_EQ(started, 1) << "first: " << errors[0].message << "; second: " << errors[1].message;
    const int refused = status[0] == HVU_OK ? 1 : 0;
    EXPECT_EQ(status[refused], HVU_REFUSED);
    EXPECT_STREQ(errors[refused].message, "bootstrap already started for this job");
    const hvu_state ended = s.watch();
    EXPECT_EQ(ended.ended, 1);
    EXPECT_EQ(ended.exit_status, 0);
    if (::testing::Test::HasFailure()) break;
  }
}

// A host that ignores SIGCHLD, or reaps every child in a handler, and has another child
// running: the start returns without waiting for that child, and the end is recorded all
// the same. The other child ends only when the host lets it (or after 60 s, so that a start
// that waited for it cannot hang the test): a start that waited would find it gone.
TEST(StartBootstrap, WhateverTheCallerDoesWithChildSignals) {
  for (auto how : {childSignals::ignored, childSignals::reapingHandler}) {
    SCOPED_TRACE(nameOf(how));
    standIn s("exit 3");
    s.release();
    EXPECT_EQ(inForkedChild([&] {
                setChildSignals(how);
                int hold[2];
                if (::pipe2(hold, O_CLOEXEC) != 0) return std::string("pipe");
                const pid_t other = ::fork();
                if (other < 0) return std::string("fork");
                if (other == 0) {
                  ::close(hold[1]);
                  ::alarm(60);
                  char byte;
                  while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
                  }
                  ::_exit(0);
                }
                ::close(hold[0]);
                hvu_error error;
                const hvu_status status = s.start(error);
                // Still running, and neither waited for nor reaped by the start.
                const bool otherRuns = ::waitpid(other, nullptr, WNOHANG) == 0;
                ::close(hold[1]);
                ::kill(other, SIGKILL);
                if (status != HVU_OK) return std::string(error.message);
                return std::string(otherRuns ? "" : "the other child was waited for");
              }),
              "");
    EXPECT_EQ(s.watch().exit_status, 3);
  }
}

// The watcher killed after it started the program but before it told the caller (parked by
// the interposer at its report, in a second instance): the answer is what became of the
// program. While it runs its log is locked, and the start succeeds with an unknown ID; once
// it has ended, the start cannot tell whether it ran.
TEST(StartBootstrap, AWatcherKilledBeforeItReportedGivesTheTruthAboutTheProgram) {
  struct row {
    const char* name;
    const char* body;  // after the program has told the watcher's ID
    std::string status, message, pid;
  };
  const row rows[] = {
      {"the program still runs", "", "0", "", "-1"},
      {"the program has ended", "exit 0", "2",
       "bootstrap start not confirmed: its watcher ended before it reported, and no "
       "bootstrap runs for this job",
       "0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    standIn s("exit 5");
    const std::string watcher = s.dir.path + "/watcher";
    writeFile(s.program,
              "#!/bin/sh\necho $PPID > '" + watcher + ".tmp'; mv '" + watcher + ".tmp' '" +
                  watcher + "'\n" + r.body + "\nwhile [ ! -e '" + s.go +
                  "' ]; do sleep 0.02; done\nexit 5\n",
              0755);
    const std::string parked = s.dir.path + "/parked", release = s.dir.path + "/release";
    const std::string out = s.dir.path + "/driver.out";
    BackgroundProcess driver({TEST_CLIENT_DRIVER, "start", s.program, s.job},
                             {{"LD_PRELOAD", TEST_FAULT_INTERPOSER},
                              {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                              {"FAULT_ROOT", "pipe:"},
                              {"FAULT_EXE", "client_driver"},
                              {"FAULT_PARK_CALL", "write"},
                              {"FAULT_PARK_PATH", "pipe:*"},
                              {"FAULT_PARKED", parked},
                              {"FAULT_RELEASE", release}},
                             "", out);
    // Parked: the process in between at its word naming the watcher, the watcher at its
    // word that the program runs. Bounded only to prove that they get there.
    auto parkedTwice = [&] {
      const std::string lines = exists(parked) ? readFile(parked) : "";
      return std::count(lines.begin(), lines.end(), '\n') == 2;
    };
    for (int i = 0; i < 3000 && !(parkedTwice() && exists(watcher)); ++i) ::usleep(10000);
    ASSERT_TRUE(parkedTwice() && exists(watcher));
    // Not reaped until the process in between, its parent, goes on.
    ASSERT_EQ(::kill(std::stoi(readFile(watcher)), SIGKILL), 0);
    if (*r.body != '\0') {
      for (int i = 0; i < 1000 && s.state().ended == 0; ++i) ::usleep(10000);
      ASSERT_EQ(s.state().ended, 1);
    }
    writeFile(release, "");
    ASSERT_TRUE(driver.waitExit(std::chrono::seconds(60)));
    const std::string said = readFile(out);
    EXPECT_EQ(said, "status " + r.status + "\nmessage " + r.message + "\npid " + r.pid + "\n");
    hvu_error error;
    if (*r.body == '\0') {
      EXPECT_EQ(s.start(error), HVU_REFUSED);
      EXPECT_STREQ(error.message, "bootstrap already started for this job");
    }
    s.release();
    EXPECT_EQ(s.watch().ended, 1);
  }
}

// Another process holds the job directory's lock (a clean-up that hangs): the start waits
// 2 s for it, not longer, and says so.
TEST(StartBootstrap, AJobDirectoryHeldByAnotherProcessIsWaitedForBriefly) {
  standIn s("exit 0");
  s.release();
  int hold[2], ready[2];
  ASSERT_EQ(::pipe(hold), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(s.job.c_str(), O_RDONLY | O_DIRECTORY);
    const char taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    if (::write(ready[1], &taken, 1) != 1) ::_exit(1);
    char byte;
    ::close(hold[1]);
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(hold[0]);
  char taken = 'n';
  ASSERT_EQ(::read(ready[0], &taken, 1), 1);
  ASSERT_EQ(taken, 'y');
  hvu_error error;
  EXPECT_EQ(s.start(error), HVU_BUSY);
  EXPECT_EQ(std::string(error.message), "job directory held by another process for 2 s: " + s.job);
  ::close(hold[1]);
  ::waitpid(holder, nullptr, 0);
  ASSERT_EQ(s.start(error), HVU_OK) << error.message;
  EXPECT_EQ(s.watch().exit_status, 0);
}

// Jobs made and started while another thread of the host forks helpers that do not exec:
// no helper keeps a lock of the job, so every start returns while every helper lives.
TEST(StartBootstrap, JobsMadeWhileAnotherThreadForksStartAtOnce) {
  TempDir dir;
  const std::string data = dir.path + "/data", app = dir.path + "/Applications/Holvirac.app";
  std::filesystem::create_directories(data);
  makeBundle(app, "1.0.0");
  const std::string program = dir.path + "/bootstrap";
  writeFile(program, "#!/bin/sh\nexit 0\n", 0755);
  int expired[2];
  ASSERT_EQ(::pipe2(expired, O_CLOEXEC), 0);
  std::atomic<bool> stop{false};
  std::vector<pid_t> helpers;
  std::thread forker([&] {
    while (!stop.load() && helpers.size() < 200) {
      const pid_t helper = ::fork();
      if (helper == 0) {
        ::poll(nullptr, 0, 60000);
        const char byte = 'x';
        static_cast<void>(::write(expired[1], &byte, 1));
        ::_exit(0);
      }
      if (helper > 0) helpers.push_back(helper);
      ::usleep(10000);
    }
  });
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("job " + std::to_string(i));
    const std::string from = dir.path + "/download" + std::to_string(i);
    std::filesystem::create_directories(from);
    writeFile(from + "/manifest.json", R"({"version":"1.1.0"})");
    writeFile(from + "/manifest.sig", std::string(64, 's'));
    writeFile(from + "/update.dmg", std::string(1 << 20, 'i'));
    const std::string manifest = from + "/manifest.json", signature = from + "/manifest.sig",
                      image = from + "/update.dmg";
    const hvu_job_request request = {data.c_str(), app.c_str(), manifest.c_str(), signature.c_str(),
                                     image.c_str()};
    hvu_job job;
    hvu_error error;
    ASSERT_EQ(hvu_create_job(&request, &job, &error), HVU_OK) << error.message;
    const hvu_status status = hvu_start_bootstrap(program.c_str(), job.directory, nullptr, &error);
    pollfd entry{expired[0], POLLIN, 0};
    const bool helperEnded = ::poll(&entry, 1, 0) != 0;
    EXPECT_EQ(status, HVU_OK) << error.message;
    EXPECT_FALSE(helperEnded) << "the start returned only once a helper had ended";
    if (helperEnded || status != HVU_OK) break;
  }
  stop = true;
  forker.join();
  for (pid_t helper : helpers) {
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
  }
  ::close(expired[0]);
  ::close(expired[1]);
}

// Another thread of the host forks helper processes that do not exec, one after another,
// while starts are made: each helper holds copies of whatever descriptors the start had open
// at that moment, and lives until the test kills it (or 60 s). Every start returns while
// every helper still lives, so none waited for a helper's end.
TEST(StartBootstrap, AnotherThreadsForksNeverHoldAStart) {
  // Written before the forks begin: a helper holding a program open for writing would
  // make its exec fail ("text file busy").
  std::vector<std::unique_ptr<standIn>> jobs;
  for (int i = 0; i < 20; ++i) {
    jobs.push_back(std::make_unique<standIn>("exit 0"));
    jobs.back()->release();
  }
  int expired[2];
  ASSERT_EQ(::pipe2(expired, O_CLOEXEC), 0);
  std::atomic<bool> stop{false};
  std::vector<pid_t> helpers;  // the forking thread's until it is joined
  std::thread forker([&] {
    while (!stop.load() && helpers.size() < 400) {
      const pid_t helper = ::fork();
      if (helper == 0) {
        ::poll(nullptr, 0, 60000);
        const char byte = 'x';
        static_cast<void>(::write(expired[1], &byte, 1));
        ::_exit(0);
      }
      if (helper > 0) helpers.push_back(helper);
      ::usleep(10000);
    }
  });
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const standIn& s = *jobs[i];
    hvu_error error;
    const hvu_status status = s.start(error);
    pollfd entry{expired[0], POLLIN, 0};
    const bool helperEnded = ::poll(&entry, 1, 0) != 0;
    EXPECT_EQ(status, HVU_OK) << error.message;
    EXPECT_FALSE(helperEnded) << "start " << i << " returned only once a helper had ended";
    EXPECT_EQ(s.watch().exit_status, 0);
    if (helperEnded || status != HVU_OK) break;
  }
  stop = true;
  forker.join();
  for (pid_t helper : helpers) {
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
  }
  ::close(expired[0]);
  ::close(expired[1]);
}

}  // namespace

// A second instance asks again and again whether an update is at work, or clears ended
// jobs (parked by the interposer while it holds a job's lock), while another of its threads
// forks helpers that do not exec. No helper keeps a lock that a probe or a clear took for a
// moment: the bootstrap would find the update lock held (it waits 10 s for a probe, then
// says "another update of this application is in progress"), a download its directory, a
// start its job ("job directory held by another process for 2 s").
TEST(StartBootstrap, AnotherThreadsForksKeepNoLockOfAProbeOrAClear) {
  struct row {
    const char* name;
    const char* call;
    const char* repeat;
    bool parkInJob;  // parked at the clear's look at the job's mount, with its lock held
  };
  for (const row& r : {row{"busy probe", "busy", "200", false}, row{"clear", "clear", "1", true}}) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const std::string data = dir.path + "/data", app = dir.path + "/Applications/Holvirac.app";
    const std::string job = data + "/updates/mac/0b0e4a1c-6f3d-4b9a-9d2e-3c5f7a8b9c0d";
    const std::string download = data + "/updates/downloads/1.1.0";
    const std::string updateLock = dir.path + "/Applications/.Holvirac-update.lock";
    const std::string ended = dir.path + "/helpers-end";
    const std::string parked = dir.path + "/parked", release = dir.path + "/release";
    makeBundle(app, "1.0.0");
    std::filesystem::create_directories(job);
    std::filesystem::create_directories(download);
    // Another application's job: the probe goes on to the downloads.
    writeFile(job + "/job.json", R"({"id":"0b0e4a1c-6f3d-4b9a-9d2e-3c5f7a8b9c0d","app":")" +
                                     dir.path + R"(/Other/Holvirac.app","data":")" + data +
                                     R"(","parent":1})");
    writeFile(updateLock, "", 0600);
    const std::string program = dir.path + "/bootstrap";
    writeFile(program, "#!/bin/sh\nexit 0\n", 0755);
    std::map<std::string, std::string> env = {{"DRIVER_FORKS", ended}, {"DRIVER_REPEAT", r.repeat}};
    if (r.parkInJob) {
      env.insert({{"LD_PRELOAD", TEST_FAULT_INTERPOSER},
                  {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                  {"FAULT_ROOT", dir.path + "/"},
                  {"FAULT_EXE", "client_driver"},
                  {"FAULT_PARK_CALL", "lstat"},
                  {"FAULT_PARK_PATH", job + "/mount"},
                  {"FAULT_PARKED", parked},
                  {"FAULT_RELEASE", release},
                  {"DRIVER_FORKS_AFTER", parked}});
    }
    BackgroundProcess driver({TEST_CLIENT_DRIVER, r.call, data, app}, env, "",
                             dir.path + "/driver.out");
    if (r.parkInJob) {
      ASSERT_TRUE(waitForFile(parked)) << readFile(dir.path + "/driver.out");
      ::usleep(100 * 1000);  // helpers fork meanwhile
      writeFile(release, "");
    }
    ASSERT_TRUE(driver.waitExit(std::chrono::seconds(120)));
    EXPECT_TRUE(readFile(dir.path + "/driver.out").starts_with("status 0\n"))
        << readFile(dir.path + "/driver.out");
    // The helpers live on.
    for (const std::string& path : {updateLock, download, job}) {
      SCOPED_TRACE(path);
      bootstrap::scopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(fd.valid());
      EXPECT_EQ(::flock(fd.fd, LOCK_EX | LOCK_NB), 0) << "a helper keeps a lock";
    }
    hvu_error error;
    EXPECT_EQ(hvu_start_bootstrap(program.c_str(), job.c_str(), nullptr, &error), HVU_OK)
        << error.message;
    writeFile(ended, "");
  }
}
