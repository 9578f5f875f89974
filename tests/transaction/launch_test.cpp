#include "transaction/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include "primitives/scoped_fd.h"
#include "support/test_support.h"

namespace bootstrap {
namespace {

using namespace std::chrono_literals;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

struct LaunchTest : ::testing::Test {
  TempDir dir;
  std::string parent = dir.path + "/Applications";
  std::string bundle = parent + "/Holvirac.app";
  std::string executable = bundle + "/Contents/MacOS/Holvirac";
  std::string report = dir.path + "/report";

  void SetUp() override {
    for (const std::string& d : {parent, bundle, bundle + "/Contents", bundle + "/Contents/MacOS"})
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  }

  void application(const std::string& body) {
    writeFile(executable, "#!/bin/sh\n" + body + "\n", 0755);
  }

  // Waits until the exit waiter has reaped the child, without taking the item.
  static bool reapedWithin(const startedProcess& process, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> hold(process.child->lock);
        if (process.child->process.reaped) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(LaunchTest, MissingExecutableIsAStartErrorWithoutAQueue) {
  auto started = launch(bundle, "--holvirac-update-ticket=x");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "fork/exec " + executable + ": no such file or directory");

  writeFile(executable, "#!/bin/sh\n", 0644);
  started = launch(bundle, "--holvirac-update-ticket=x");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "fork/exec " + executable + ": permission denied");
}

TEST_F(LaunchTest, ChildSeesTheApplicationParentOneArgumentAndOnlyStandardDescriptors) {
  // Python, unlike the shell, keeps no descriptor of its own script open while it runs.
  writeFile(executable,
            "#!/usr/bin/python3\n"
            "import os, sys\n"
            "def isopen(fd):\n"
            "    try:\n"
            "        os.fstat(fd)\n"
            "        return True\n"
            "    except OSError:\n"
            "        return False\n"
            "fds = [str(fd) for fd in range(4096) if isopen(fd)]\n"
            "with open('" +
                report +
                "', 'w') as out:\n"
                "    out.write('\\n'.join([os.getcwd(), str(len(sys.argv) - 1), sys.argv[1], ' "
                "'.join(fds),\n"
                "                          os.readlink('/proc/self/fd/0')]))\n",
            0755);
  scopedFd leaked(::open(dir.path.c_str(), O_RDONLY));  // not close-on-exec
  ASSERT_TRUE(leaked.valid());
  auto started = launch(bundle, "--holvirac-update-ticket=5f0c2d7e-1b7a-4c55-9d0e-2a4f8b1c3e6d");
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(waitExit(*started, 20s));
  EXPECT_EQ(
      readFile(report),
      parent +
          "\n1\n--holvirac-update-ticket=5f0c2d7e-1b7a-4c55-9d0e-2a4f8b1c3e6d\n0 1 2\n/dev/null");
}

TEST_F(LaunchTest, ExitItemWaitsInTheQueueUntilTakenOnce) {
  application("exit 3");
  auto started = launch(bundle, "--holvirac-update-rollback=x");
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(reapedWithin(*started, 20s));
  {
    std::lock_guard<std::mutex> hold(started->child->lock);
    ASSERT_TRUE(started->child->exitItem.has_value());
    ASSERT_FALSE(*started->child->exitItem);
    EXPECT_EQ(started->child->exitItem->error().message, "exit status 3");
  }
  EXPECT_TRUE(takeExit(*started));
  EXPECT_FALSE(takeExit(*started));
  EXPECT_FALSE(waitExit(*started, 300ms));
}

TEST_F(LaunchTest, SignalsReachTheRunningChildAndAreRefusedAfterTheExit) {
  application("exec sleep 30");
  auto started = launch(bundle, "--holvirac-update-ticket=x");
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_FALSE(takeExit(*started));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitExit(*started, 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  ASSERT_TRUE(signalProcess(*started, SIGTERM));
  ASSERT_TRUE(reapedWithin(*started, 20s));
  {
    std::lock_guard<std::mutex> hold(started->child->lock);
    ASSERT_TRUE(started->child->exitItem.has_value());
    ASSERT_FALSE(*started->child->exitItem);
    EXPECT_EQ(started->child->exitItem->error().message, "signal: terminated");
  }
  EXPECT_TRUE(waitExit(*started, 1s));

  auto refused = signalProcess(*started, SIGKILL);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "process already finished");
}

// The process ID of an exited child cannot be reused while it is a zombie. The waiter
// reaps only under the lock that signalProcess holds, so a signal is always sent either
// to the child (perhaps a zombie) or not at all.
TEST_F(LaunchTest, ExitIsCollectedOnlyUnderTheSignallingLock) {
  // The child exits only once the lock is held, however slowly launch returns.
  const std::string go = dir.path + "/go";
  application("while [ ! -e '" + go + "' ]; do sleep 0.01; done; exit 0");
  auto started = launch(bundle, "--holvirac-update-ticket=x");
  ASSERT_TRUE(started) << started.error().message;
  const std::string stat = "/proc/" + std::to_string(started->child->process.pid) + "/stat";
  auto state = [&] {
    std::string text = readFile(stat);
    return text.substr(text.rfind(')') + 2, 1);
  };
  {
    std::lock_guard<std::mutex> hold(started->child->lock);
    writeFile(go, "");
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (state() != "Z" && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(state(), "Z");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(state(), "Z") << "reaped while a signal could be in flight";
    EXPECT_FALSE(started->child->process.reaped);
    EXPECT_EQ(::kill(started->child->process.pid, 0), 0) << "the zombie still holds its process ID";
  }
  EXPECT_TRUE(waitExit(*started, 10s));
  EXPECT_FALSE(signalProcess(*started, SIGTERM));
}

}  // namespace
}  // namespace bootstrap
