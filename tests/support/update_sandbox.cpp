/*
 * Builds and drives one complete update scenario inside a temporary directory. The constructor
 * lays out an installed bundle and a data directory, makes a disk image holding the target bundle
 * unless one is supplied, and records a snapshot of the installed tree. A test may then call
 * startParent, which starts the parent application and writes a job naming it. startRun writes the
 * job if it is still absent and launches the bootstrap in the background, and waitRun collects its
 * exit code and output. Results are read back through status.json, the two logs and treeSnapshot,
 * and the destructor kills the bootstrap and every still-running application the log names.
 */
#include "update_sandbox.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

// Each entry becomes one line: its path relative to `path`, its octal st_mode with the type bits,
// then a link target or a size and content hash. Sorting removes directory order, so two snapshots
// are equal only when the trees match. A path absent even as a dangling link gives "(missing)".
std::string treeSnapshot(const std::string& path) {
  std::vector<std::string> lines;
  std::error_code error;
  // symlink_status with an error_code counts a dangling link at the root as present and does not
  // throw on a missing path.
  if (!fs::exists(fs::symlink_status(path, error))) return "(missing)";
  auto describe = [&](const fs::path& entry) {
    struct stat st;
    // An entry removed between listing and lstat is reported, not fatal; it keeps its full path
    // because relative is never computed for it.
    if (::lstat(entry.c_str(), &st) != 0) return entry.string() + " (vanished)";
    std::ostringstream line;
    // For the root itself relative yields ".", so the root's line begins with ".".
    line << fs::relative(entry, path).string() << " mode=" << std::oct << st.st_mode << std::dec;
    if (S_ISLNK(st.st_mode)) {
      line << " link=" << fs::read_symlink(entry).string();
    } else if (S_ISREG(st.st_mode)) {
      // std::hash of the content is only meaningful within one process, so snapshots are compared
      // within a test, never stored.
      line << " size=" << st.st_size << " hash=" << std::hash<std::string>{}(readFile(entry));
    }
    return line.str();
  };
  lines.push_back(describe(path));
  // Without follow_directory_symlink the walk does not descend through a link to a directory; such
  // a link gets one line of its own.
  for (auto it = fs::recursive_directory_iterator(path); it != fs::recursive_directory_iterator();
       ++it) {
    lines.push_back(describe(it->path()));
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Paths are derived in order: root from tmp, apps from the options or the default, then the
// bundle, data and job directory beneath them. An image is made only when options.image is empty,
// from a fresh image-root filled by fillImage or with a bundle of the target version. The snapshot
// comes last, so it shows the installed bundle as set up.
updateSandbox::updateSandbox(sandboxOptions opts) : options(std::move(opts)) {
  root = tmp.path;
  apps = options.applications.empty() ? root + "/Applications" : options.applications;
  app = apps + "/Holvirac.app";
  data = root + "/data";
  directory = data + "/updates/mac/" + id;
  jobFile = directory + "/job.json";
  image = options.image.empty() ? root + "/update.img" : options.image;
  appLog = root + "/app.log";
  toolLog = root + "/hdiutil.log";
  bootstrap = bootstrapProgram();
  fs::create_directories(apps);
  fs::create_directories(data);
  makeBundle(app, options.installedVersion);
  if (options.image.empty()) {
    const std::string imageRoot = root + "/image-root";
    fs::create_directories(imageRoot);
    if (options.fillImage) {
      options.fillImage(imageRoot);
    } else {
      makeBundle(imageRoot + "/Holvirac.app", options.targetVersion);
    }
    makeImage(image, imageRoot);
  }
  installedSnapshot = treeSnapshot(app);
}

std::string sharedTargetImage() {
  // Made once, kept until the process ends (the directory is removed then).
  static const TempDir directory;
  // Function-local statics are initialised once, on the first call; the TempDir is declared first,
  // so it exists while the lambda builds into it.
  static const std::string image = [] {
    makeBundle(directory.path + "/root/Holvirac.app", "1.1.0");
    return makeImage(directory.path + "/update.img", directory.path + "/root");
  }();
  return image;
}

updateSandbox::~updateSandbox() {
  // The bootstrap is killed before the log is scanned for the applications it may have started.
  if (run_) run_->signal(SIGKILL);
  killApplications();
}

std::string updateSandbox::sibling(const std::string& kind) const {
  // For example, kind "staging" gives APPS/.Holvirac-staging-ID.app.
  return apps + "/.Holvirac-" + kind + "-" + id + ".app";
}

std::map<std::string, std::string> updateSandbox::environment(
    const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> env = {{"HOLVIRAC_TEST_LOG", appLog},
                                            {"HOLVIRAC_TEST_DATA", data},
                                            {"HDIUTIL_STANDIN_LOG", toolLog}};
  // Entries in `extra` replace defaults with the same key.
  for (const auto& [key, value] : extra) env[key] = value;
  return env;
}

void updateSandbox::startParent(const std::string& handOffMode,
                                const std::map<std::string, std::string>& extra) {
  auto env = environment(extra);
  // Set after the overrides, so a HOLVIRAC_TEST_HANDOFF in `extra` is replaced by handOffMode.
  env["HOLVIRAC_TEST_HANDOFF"] = handOffMode;
  // The parent runs in apps with its output in ROOT/parent.out. writeJob runs afterwards so the
  // job records this parent's pid.
  parent = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{app + "/Contents/MacOS/Holvirac", "--play-parent", directory}, env,
      apps, root + "/parent.out");
  writeJob();
}

void updateSandbox::writeJob() {
  jobOptions job;
  job.data = data;
  job.id = id;
  job.app = app;
  // Without a started parent the job names this test process, which outlives the run.
  job.parent = parent ? parent->pid : ::getpid();
  job.image = image;
  job.version = options.targetVersion;
  if (!options.key.empty()) job.key = options.key;
  makeJob(job);
}

void updateSandbox::startRun(const std::map<std::string, std::string>& extra) {
  // A job already written by startParent or writeJob is kept, so its parent pid is not replaced
  // with this process.
  if (!fs::exists(jobFile)) writeJob();
  runOutput_ = root + "/bootstrap.out";
  std::vector<std::string> command = launcher;
  // Launcher entries, if any, come first and receive the bootstrap command line as their trailing
  // arguments.
  command.insert(command.end(), {bootstrap, "-job", jobFile});
  run_ = std::make_unique<BackgroundProcess>(command, environment(extra), "", runOutput_);
}

bool updateSandbox::waitStopped(int seconds) const {
  const std::string stat = "/proc/" + std::to_string(run_->pid) + "/stat";
  return waitFor(
      [&] {
        std::string text;
        try {
          text = readFile(stat);
        } catch (...) {
          return false;
        }
        // PID (NAME) STATE ...: the name may hold anything, the state follows its last ")".
        const auto close = text.rfind(')');
        // For example, in "123 (a) b) T 1" the last ')' is the second one, and the state letter
        // sits two characters past it. 'T' means stopped. A stat file that cannot be read counts
        // as not stopped yet.
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
      },
      seconds);
}

void updateSandbox::signalRun(int signal) const { run_->signal(signal); }

std::string refuseExchangeProgram() { return BOOTSTRAP_TEST_REFUSE_EXCHANGE; }

runOutcome updateSandbox::waitRun() {
  runOutcome outcome;
  // Only a normal exit sets exitCode; a timeout or a death by signal leaves it at -1. The output
  // is read in either case.
  auto status = run_->waitExit(std::chrono::minutes(5));
  if (status && WIFEXITED(*status)) outcome.exitCode = WEXITSTATUS(*status);
  outcome.output = readFile(runOutput_);
  return outcome;
}

runOutcome updateSandbox::runUpdate(const std::map<std::string, std::string>& extra) {
  startRun(extra);
  return waitRun();
}

std::string updateSandbox::phase() const {
  std::string text;
  try {
    text = readFile(directory + "/status.json");
  } catch (...) {
    return "";
  }
  auto at = text.find("\"phase\":\"");
  if (at == std::string::npos) return "";
  // 9 is the length of "phase":" including both quotes, so `at` lands on the value's first
  // character; for {"phase":"staged"} the result is "staged".
  at += 9;
  // Without a closing quote find returns npos, and substr takes the rest of the text.
  return text.substr(at, text.find('"', at) - at);
}

// The predicate is polled every 5 ms and checked once more after the deadline. A condition that
// turns true during the last sleep still counts; with zero seconds it runs exactly once.
bool updateSandbox::waitFor(const std::function<bool()>& predicate, int seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return predicate();
}

// An unreadable file yields no lines. An empty `text` matches every line, which is how
// toolLogLines returns the whole log.
static std::vector<std::string> linesContaining(const std::string& file, const std::string& text) {
  std::vector<std::string> lines;
  std::string content;
  try {
    content = readFile(file);
  } catch (...) {
    return lines;
  }
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> updateSandbox::appLogLines(const std::string& text) const {
  return linesContaining(appLog, text);
}

std::vector<std::string> updateSandbox::toolLogLines() const {
  return linesContaining(toolLog, "");
}

std::string updateSandbox::bundleVersion(const std::string& bundle) {
  try {
    return readFile(bundle + "/Contents/Resources/version");
  } catch (...) {
    return "(none)";
  }
}

void updateSandbox::killApplications() const {
  for (const auto& line : appLogLines("start pid=")) {
    // stol reads the digits after "pid=" and stops at the first non-digit.
    auto at = line.find("pid=") + 4;
    pid_t pid = static_cast<pid_t>(std::stol(line.substr(at)));
    // Only our own test applications: their command line names this sandbox.
    std::string cmdline;
    try {
      cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    } catch (...) {
      continue;
    }
    // A pid reused since the line was logged has a command line without this sandbox's root or id
    // and is left alone. A process that has ended has no cmdline to read and is skipped.
    if (cmdline.find(root) != std::string::npos || cmdline.find(id) != std::string::npos) {
      ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace testing_support
