// A whole update on this machine: an installed bundle, a signed job for a newer one in a
// real ext4 image, and the installed bootstrap run against them in the background.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "job_tree.h"
#include "test_support.h"

namespace testing_support {

struct sandboxOptions {
  std::string installedVersion = "1.0.0";
  std::string targetVersion = "1.1.0";
  // Fills the directory that becomes the image's root; by default a sealed bundle of the
  // target version at ROOT/Holvirac.app.
  std::function<void(const std::string& imageRoot)> fillImage = {};
  // The directory the installed bundle lies in; empty: ROOT/Applications.
  std::string applications = {};
  // The private key the job's manifest is signed with; empty: the test key.
  std::string key = {};
  // An image made before (by sharedTargetImage), used instead of making one; fillImage is
  // then ignored.
  std::string image = {};
};

// One image of the default target bundle (version 1.1.0) per test process, made on first use,
// for tests that run many sandboxes of the same update.
std::string sharedTargetImage();

// A program that runs its arguments with the exchange of two entries refused as a file
// system without one (HFS+) refuses it: renameat2 with RENAME_EXCHANGE fails with EINVAL.
std::string refuseExchangeProgram();

// The tree of a path: every entry with type, mode, size, content digest or link target.
std::string treeSnapshot(const std::string& path);

// What one run of the bootstrap left behind.
struct runOutcome {
  int exitCode = -1;
  std::string output;  // standard error and output of the bootstrap (and of what it launched)
};

struct updateSandbox {
  explicit updateSandbox(sandboxOptions options = {});
  ~updateSandbox();

  TempDir tmp;
  MountSweeper sweeper{tmp.path};
  sandboxOptions options;
  std::string root;
  std::string apps;  // the application parent
  std::string app;   // APPS/Holvirac.app
  std::string data;  // ROOT/data
  std::string id = kJobId;
  std::string directory;  // DATA/updates/mac/ID
  std::string jobFile;
  std::string image;              // ROOT/update.img, copied into the job as update.dmg
  std::string appLog;             // HOLVIRAC_TEST_LOG: one line per start of the test application
  std::string toolLog;            // HDIUTIL_STANDIN_LOG
  std::string installedSnapshot;  // treeSnapshot(app) right after set-up
  std::unique_ptr<BackgroundProcess> parent;  // the running application, when started
  std::string bootstrap;  // the program a run starts: the installed bootstrap by default
  // Put before the bootstrap's command line: a program that sets up the run and then
  // executes the rest (refuseExchangeProgram()), or nothing.
  std::vector<std::string> launcher;

  std::string sibling(const std::string& kind) const;  // APPS/.Holvirac-KIND-ID.app

  // Starts the test application as the running application that hands off (mode is
  // HOLVIRAC_TEST_HANDOFF) and writes the job naming it as the parent. Without this the
  // parent is the test process itself, which never hands off.
  void startParent(const std::string& handOffMode = "now",
                   const std::map<std::string, std::string>& extra = {});

  // Writes the job (parent: the started parent or this process).
  void writeJob();

  // Environment of a run: the logs, the data directory, plus `extra`.
  std::map<std::string, std::string> environment(
      const std::map<std::string, std::string>& extra) const;

  // Starts the bootstrap in the background; waitRun collects it.
  void startRun(const std::map<std::string, std::string>& extra = {});
  runOutcome waitRun();
  // startRun + waitRun.
  runOutcome runUpdate(const std::map<std::string, std::string>& extra = {});

  // Waits until the running bootstrap has stopped itself at the point named by
  // BOOTSTRAP_STOP_AT; false when it has not within `seconds`.
  bool waitStopped(int seconds = 120) const;
  // Sends `signal` to the running bootstrap.
  void signalRun(int signal) const;

  // The phase in status.json now ("" when there is none).
  std::string phase() const;
  // Waits up to `seconds` for `predicate`; false on timeout.
  bool waitFor(const std::function<bool()>& predicate, int seconds = 120) const;

  // Lines of the application log that contain `text`.
  std::vector<std::string> appLogLines(const std::string& text) const;
  std::vector<std::string> toolLogLines() const;

  // The version text of the bundle at `bundle` (Contents/Resources/version).
  static std::string bundleVersion(const std::string& bundle);

  // Kills every test application started from this sandbox that still runs.
  void killApplications() const;

  std::unique_ptr<BackgroundProcess> run_;
  std::string runOutput_;
};

}  // namespace testing_support
