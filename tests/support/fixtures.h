// Fixtures of the end-to-end tests: bundles, images and signed job directories built by
// fixtures/make-fixture, mounts left behind, and background processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// fixtures/make-fixture in the source tree, and the tool a bootstrap of this build runs
// ("hdiutil", "ditto", "codesign", "plutil").
std::string makeFixturePath();
std::string toolPath(const std::string& name);

struct bundleOptions {
  std::string identifier = "com.holvirac.client";
  std::string executable = BOOTSTRAP_TEST_APP;  // empty: a shell script that exits 0
  bool versionKey = true;                       // false: no CFBundleShortVersionString
  bool seal = true;
};

// Each of these throws std::runtime_error with make-fixture's message when it fails, which
// fails the running test at once.

// Creates the application bundle `path` (…/Holvirac.app, parents created); returns `path`.
std::string makeBundle(const std::string& path, const std::string& version,
                       const bundleOptions& options = {});
// Seals `bundle` again after a test changed it on purpose.
void sealBundle(const std::string& bundle);
// Creates the ext4 image `out` holding the content of the directory `fromDir`; returns `out`.
std::string makeImage(const std::string& out, const std::string& fromDir);

struct jobOptions {
  std::string data;  // data directory; DATA/updates/mac/ID is created
  std::string id;
  std::string app;  // written to job.json as given
  long long parent = 0;
  std::string image;    // copied to update.dmg
  std::string version;  // target version of the manifest
  std::string key = BOOTSTRAP_TEST_SOURCE_DIR "/test-keys/update-test-private.pem";
  std::string publisher = BOOTSTRAP_TEST_PUBLISHER;
  bool preview = false;
  std::string arch = "x64";
};

// Creates the job directory with job.json, update.dmg, manifest.json and manifest.sig;
// returns its path.
std::string makeJob(const jobOptions& options);

// Mount points at or below `dir`, from /proc/self/mountinfo.
std::vector<std::string> mountsUnder(const std::string& dir);
// Unmounts everything at or below `dir`, deepest first, freeing loop devices.
void unmountAllUnder(const std::string& dir);

// Unmounts whatever is left below `dir` when it goes out of scope: declare it after the
// TempDir it guards, so that it runs first and the directory can be removed.
struct MountSweeper {
  std::string dir;
  ~MountSweeper();
};

// A program started in the background and reaped as soon as it exits, as the system reaps
// a real application: a job's `parent` that has exited is then really gone. Killed with
// SIGKILL when it goes out of scope and still runs. Standard input is /dev/null; standard
// output and error go to `outputFile` (appended), or to /dev/null when it is empty.
struct BackgroundProcess {
  pid_t pid = -1;

  BackgroundProcess(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env = {},
                    const std::string& workingDirectory = "", const std::string& outputFile = "");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The wait status once the process has exited within `limit`, else nothing.
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  // Sends `signal` unless the process has already been reaped.
  void signal(int signal);

 private:
  std::mutex mutex_;
  std::condition_variable exited_;
  std::optional<int> status_;
  std::thread reaper_;
};

}  // namespace testing_support
