// The detached start: a program in a session of its own, not a child of the caller.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "holvirac/update_client.h"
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

}  // namespace
