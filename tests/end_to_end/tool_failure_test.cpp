// A tool that cannot be run is told as what it is, with the reason, by the bootstrap and by the
// library alike: never as another application. The bootstrap raises its own descriptor limit
// as far as it may; the library leaves the host's alone.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "forked_body.h"
#include "holvirac/update_client.h"
#include "job_tree.h"
#include "update_sandbox.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStandIns = "/libexec/mac-bootstrap/tool-stand-ins";

// The stand-ins the installed bootstrap runs, and those the library runs.
std::string installedTools() {
  return fs::weakly_canonical(fs::path(BOOTSTRAP_TEST_INSTALLED_BIN).parent_path()).string() +
         kStandIns;
}
std::string libraryTools() { return fs::weakly_canonical(BOOTSTRAP_TEST_TOOL_DIR).string(); }

// In a forked child: hides `directory` behind an empty file system, in a mount namespace of
// the child's own, so that nothing else sees it gone. False when that cannot be done.
bool hidden(const std::string& directory) {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
}

// In a forked child: a descriptor limit of `limit` with all but `free` descriptors in use.
bool descriptorsExhausted(rlim_t limit, int free) {
  const rlimit low{limit, limit};
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
  int last = -1;
  for (int fd; (fd = ::dup(STDIN_FILENO)) >= 0;) last = fd;
  for (int i = 0; i < free; ++i) ::close(last - i);
  return last > 0;
}

enum class fault { toolMissing, descriptorsExhausted };

TEST(ToolFailure, TheBootstrapSaysWhyItsToolCouldNotRun) {
  struct row {
    const char* name;
    fault how;
    std::string message;
  };
  const row rows[] = {
      {"plutil missing", fault::toolMissing,
       "plutil: fork/exec " + installedTools() + "/plutil: no such file or directory: "},
      // Soft and hard limit alike: the bootstrap cannot raise it.
      {"descriptors exhausted", fault::descriptorsExhausted,
       "plutil: fork/exec " + installedTools() + "/plutil: too many open files: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir tmp;
    const jobTree tree = makeJobTree(tmp.path + "/tree");
    const std::string before = treeSnapshot(tree.root);
    const std::string result = inForkedChild([&] {
      if (r.how == fault::toolMissing && !hidden(installedTools())) return std::string("hiding");
      std::vector<std::string> argv = {bootstrapProgram(), "-job", tree.jobFile};
      if (r.how == fault::descriptorsExhausted)
        argv.insert(argv.begin(), {"/usr/bin/prlimit", "--nofile=7:7"});
      const processResult run = runProgram(argv);
      return std::to_string(run.exitCode) + " " + run.err;
    });
    EXPECT_EQ(result, "1 bootstrap preflight failed: " + r.message + "\n");
    EXPECT_EQ(treeSnapshot(tree.root), before);
  }
}

TEST(ToolFailure, TheLibrarySaysWhyItsToolCouldNotRunAndLeavesTheLimitAlone) {
  struct row {
    const char* name;
    fault how;
    std::string message;
  };
  const row rows[] = {
      {"plutil missing", fault::toolMissing,
       "plutil: fork/exec " + libraryTools() + "/plutil: no such file or directory: "},
      // 256, the macOS default, with hardly any left: the library's own run of plutil fails.
      {"descriptors exhausted", fault::descriptorsExhausted,
       "plutil: fork/exec " + libraryTools() + "/plutil: too many open files: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir tmp;
    const jobTree tree = makeJobTree(tmp.path + "/tree");
    const std::string downloads = tmp.path + "/download";
    fs::create_directories(downloads);
    writeFile(downloads + "/manifest.json", "{}");
    writeFile(downloads + "/manifest.sig", std::string(64, 's'));
    writeFile(downloads + "/update.dmg", "image");
    const std::string before = treeSnapshot(tmp.path);
    const std::string result = inForkedChild([&] {
      if (r.how == fault::toolMissing && !hidden(libraryTools())) return std::string("hiding");
      // Five left: too few for the run, enough for the sanitizers' own probes (a pipe).
      if (r.how == fault::descriptorsExhausted && !descriptorsExhausted(256, 5))
        return std::string("exhausting");
      const std::string manifest = downloads + "/manifest.json";
      const std::string signature = downloads + "/manifest.sig";
      const std::string image = downloads + "/update.dmg";
      hvu_job_request request = {tree.data.c_str(), tree.app.c_str(), manifest.c_str(),
                                 signature.c_str(), image.c_str()};
      hvu_job job;
      hvu_error error;
      const hvu_status status = hvu_create_job(&request, &job, &error);
      rlimit after{};
      ::getrlimit(RLIMIT_NOFILE, &after);
      return std::to_string(status) + " " + std::to_string(after.rlim_cur) + " " + error.message;
    });
    const std::string limit = r.how == fault::descriptorsExhausted ? "256" : [] {
      rlimit now{};
      ::getrlimit(RLIMIT_NOFILE, &now);
      return std::to_string(now.rlim_cur);
    }();
    EXPECT_EQ(result, std::to_string(HVU_FAILED) + " " + limit + " " + r.message);
    EXPECT_EQ(treeSnapshot(tmp.path), before);
  }
}

// The clean-up checks the installed bundle's identifier before it removes anything: a plutil
// it cannot run is a failure that says why, and nothing is removed.
TEST(ToolFailure, TheLibrarysCleanUpSaysWhyItsToolCouldNotRun) {
  TempDir tmp;
  const jobTree tree = makeJobTree(tmp.path + "/tree");
  fs::create_directories(tree.app + "/Contents/MacOS");
  writeFile(tree.app + "/Contents/MacOS/Holvirac", "#!/bin/sh\n", 0755);
  writeFile(tree.directory + "/error", "update canceled");
  const std::string before = treeSnapshot(tree.root);
  const std::string result = inForkedChild([&] {
    if (!hidden(libraryTools())) return std::string("hiding");
    hvu_clear_report report;
    hvu_error error;
    const hvu_status status =
        hvu_clear_ended_jobs(tree.data.c_str(), tree.app.c_str(), &report, &error);
    return std::to_string(status) + " " + error.message + "|" + report.note;
  });
  const std::string message =
      "plutil: fork/exec " + libraryTools() + "/plutil: no such file or directory: ";
  EXPECT_EQ(result, std::to_string(HVU_FAILED) + " " + message + "|nothing removed: " + message);
  EXPECT_EQ(treeSnapshot(tree.root), before);
}

// Started with a soft limit of a few descriptors under a high hard one, the bootstrap raises
// its own and installs the update.
TEST(ToolFailure, TheBootstrapRaisesItsOwnDescriptorLimit) {
  updateSandbox box;
  const std::string wrapper = box.root + "/low-limit-starter";
  writeFile(wrapper, "#!/bin/sh\nexec prlimit --nofile=7:4096 '" + box.bootstrap + "' \"$@\"\n",
            0755);
  box.bootstrap = wrapper;
  box.startParent("now");
  const runOutcome outcome = box.runUpdate({{"HOLVIRAC_TEST_READY", "exit"}});
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.1.0");
}

// A copy of the installed prefix whose plutil is killed when it reads the staged bundle: the
// run says so, not that the update's identity is invalid.
TEST(ToolFailure, AToolKilledAtTheStagedChecksIsToldAsSuch) {
  updateSandbox box;
  const std::string prefix = box.root + "/prefix";
  const std::string installed = fs::path(BOOTSTRAP_TEST_INSTALLED_BIN).parent_path();
  fs::create_directories(prefix + "/bin");
  fs::copy_file(installed + "/bin/mac-bootstrap", prefix + "/bin/mac-bootstrap");
  fs::permissions(prefix + "/bin/mac-bootstrap", fs::perms(0755));
  fs::create_directories(prefix + kStandIns);
  fs::copy(installed + kStandIns, prefix + kStandIns, fs::copy_options::recursive);
  const std::string plutil = prefix + kStandIns + "/plutil";
  fs::rename(plutil, plutil + ".real");
  writeFile(plutil,
            "#!/bin/sh\ncase \"$*\" in *.Holvirac-staging-*) kill -9 $$;; esac\nexec '" + plutil +
                ".real' \"$@\"\n",
            0755);
  box.bootstrap = prefix + "/bin/mac-bootstrap";
  box.startParent("now");
  const runOutcome outcome = box.runUpdate();
  EXPECT_EQ(outcome.output, "bootstrap failed: plutil: signal: killed: \n");
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
}

}  // namespace
}  // namespace testing_support
