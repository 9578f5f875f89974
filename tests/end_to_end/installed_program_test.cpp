// The installed bootstrap runs the tool stand-ins installed with it, found beside itself,
// and nothing of the checkout it was built from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/fixtures.h"
#include "support/job_tree.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr const char* kStandIns = "/libexec/mac-bootstrap/tool-stand-ins";

// A copy of the installed prefix elsewhere: what a user has after installing, with the
// checkout's stand-ins still in place but not the ones the copy should use.
std::string copiedPrefix(const std::string& root) {
  const std::string prefix = root + "/prefix";
  const std::string installed = fs::path(BOOTSTRAP_TEST_INSTALLED_BIN).parent_path();
  fs::create_directories(prefix + "/bin");
  fs::copy_file(installed + "/bin/mac-bootstrap", prefix + "/bin/mac-bootstrap");
  fs::permissions(prefix + "/bin/mac-bootstrap", fs::perms(0755));
  fs::create_directories(prefix + kStandIns);
  fs::copy(installed + kStandIns, prefix + kStandIns, fs::copy_options::recursive);
  return prefix;
}

TEST(InstalledProgram, RunsTheStandInsInstalledBesideIt) {
  TempDir tmp;
  const std::string prefix = copiedPrefix(tmp.path);
  for (const char* tool : {"plutil", "hdiutil", "ditto", "codesign"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(readFile(prefix + kStandIns + "/" + tool),
              readFile(std::string(BOOTSTRAP_TEST_SOURCE_DIR) + "/tool-stand-ins/" + tool));
  }
  // The copy's plutil notes each run, then does the work of the real one.
  const std::string plutil = prefix + kStandIns + "/plutil";
  const std::string log = tmp.path + "/plutil.log";
  fs::rename(plutil, plutil + ".real");
  writeFile(plutil, "#!/bin/sh\necho ran >>'" + log + "'\nexec '" + plutil + ".real' \"$@\"\n",
            0755);
  const jobTree tree = makeJobTree(tmp.path + "/tree");
  const std::string program = prefix + "/bin/mac-bootstrap";
  EXPECT_EQ(readFile(program).find(std::string(BOOTSTRAP_TEST_SOURCE_DIR) + "/tool-stand-ins"),
            std::string::npos)
      << "the installed program names the checkout's stand-ins";

  const processResult withTools = runProgram({program, "-job", tree.jobFile});
  EXPECT_TRUE(exists(log)) << withTools.err;
  EXPECT_EQ(withTools.err.find("unexpected installed application"), std::string::npos)
      << withTools.err;

  // Without the stand-ins beside it, the installed program has no tool: it does not fall
  // back on the checkout's.
  fs::remove_all(prefix + "/libexec");
  const processResult withoutTools = runProgram({program, "-job", tree.jobFile});
  EXPECT_EQ(withoutTools.exitCode, 1);
  EXPECT_EQ(withoutTools.err, "bootstrap preflight failed: plutil: fork/exec " +
                                  fs::canonical(prefix).string() + kStandIns +
                                  "/plutil: no such file or directory: \n");
}

// The bootstrap goes into the bundle before the seal, so that the seal covers it.
TEST(InstalledProgram, MakeFixturePutsTheBootstrapIntoTheSealedBundle) {
  TempDir tmp;
  const std::string bundle = tmp.path + "/Holvirac.app";
  const std::string program = std::string(BOOTSTRAP_TEST_INSTALLED_BIN) + "/mac-bootstrap";
  const processResult made =
      runProgram({makeFixturePath(), "bundle", bundle, "--version", "1.0.0", "--helper", program});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string helper = bundle + "/Contents/Helpers/mac-bootstrap";
  EXPECT_EQ(readFile(helper), readFile(program));
  struct stat st {};
  ASSERT_EQ(::stat(helper.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string codesign = toolPath("codesign");
  EXPECT_EQ(runProgram({codesign, "--verify", "--deep", "--strict", bundle}).exitCode, 0);
  writeFile(helper, "#!/bin/sh\nexit 0\n", 0755);
  EXPECT_NE(runProgram({codesign, "--verify", "--deep", "--strict", bundle}).exitCode, 0)
      << "a changed helper breaks the seal";

  const processResult missing = runProgram({makeFixturePath(), "bundle", tmp.path + "/B.app",
                                            "--version", "1.0.0", "--helper", tmp.path + "/no"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "make-fixture: " + tmp.path + "/no is not a file\n");
  EXPECT_FALSE(exists(tmp.path + "/B.app"));
}

}  // namespace
