/*
 * Builds test fixtures by running the make-fixture script with a subcommand and flags, and cleans
 * up the mounts and background processes that tests leave behind. Every builder goes through
 * runFixture, which puts the script path first, runs it with runProgram and throws on a nonzero
 * exit. Mount cleanup reads /proc/self/mountinfo, keeps mount points at or below a directory and
 * unmounts the longest paths first. BackgroundProcess forks and execs a program while a reaper
 * thread waits for it. The mutex that guards the recorded status is also held while signalling, so
 * no signal is sent once the pid has been reaped.
 */
#include "fixtures.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_support.h"

namespace testing_support {

namespace {

std::string runFixture(std::vector<std::string> args) {
  args.insert(args.begin(), makeFixturePath());
  processResult result = runProgram(args);
  if (result.exitCode != 0) {
    std::string command;
    // Joins the arguments with single spaces, for the error message only.
    for (const auto& arg : args) command += (command.empty() ? "" : " ") + arg;
    // Any nonzero exit code throws, so the test stops with the script's own standard error and
    // output in the message.
    throw std::runtime_error(command + " failed (exit " + std::to_string(result.exitCode) +
                             "): " + result.err + result.out);
  }
  // Trailing newlines are stripped so a printed path can be used as is: "/tmp/x/job\n\n" becomes
  // "/tmp/x/job".
  std::string out = result.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// "\040" and the like in /proc/self/mountinfo stand for the byte of that octal value.
std::string unescapeMountField(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    // Index i+3 must exist, so a backslash with fewer than three characters after it is copied
    // unchanged.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      // Only an all-octal triple is decoded: "\040" becomes one byte and i skips the three digits,
      // while "\09x" is copied byte by byte.
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        text += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    text += field[i];
  }
  return text;
}

}  // namespace

// Both paths come from compile-time definitions, which are joined to the suffix by literal
// concatenation.
std::string makeFixturePath() { return BOOTSTRAP_TEST_SOURCE_DIR "/fixtures/make-fixture"; }

std::string toolPath(const std::string& name) { return BOOTSTRAP_TEST_TOOL_DIR "/" + name; }

std::string makeBundle(const std::string& path, const std::string& version,
                       const bundleOptions& options) {
  std::vector<std::string> args = {"bundle", path,           "--version",
                                   version,  "--identifier", options.identifier};
  // An empty executable leaves out --executable, so make-fixture makes its own choice.
  if (!options.executable.empty()) {
    args.insert(args.end(), {"--executable", options.executable});
  }
  // Flags are added only to turn a default off, so default options pass neither flag.
  if (!options.versionKey) args.push_back("--no-version-key");
  if (!options.seal) args.push_back("--no-seal");
  runFixture(args);
  // Returns the path it was given; the script's output is discarded.
  return path;
}

void sealBundle(const std::string& bundle) { runFixture({"seal", bundle}); }

std::string makeImage(const std::string& out, const std::string& fromDir) {
  runFixture({"image", out, "--from", fromDir});
  return out;
}

// Every field is passed as its own argument, empty ones included, and the script's printed job
// directory is returned with trailing newlines stripped.
std::string makeJob(const jobOptions& options) {
  std::vector<std::string> args = {
      "job",           "--data",          options.data,
      "--id",          options.id,        "--app",
      options.app,     "--parent",        std::to_string(options.parent),
      "--image",       options.image,     "--version",
      options.version, "--key",           options.key,
      "--publisher",   options.publisher, "--arch",
      options.arch};
  if (options.preview) args.push_back("--preview");
  return runFixture(args);
}

std::vector<std::string> mountsUnder(const std::string& dir) {
  std::vector<std::string> found;
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    // The mount point is the fifth whitespace-separated field; lines with fewer fields are
    // skipped.
    if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
    // The field must be unescaped before comparing, because a path with a space appears as \040.
    mountPoint = unescapeMountField(mountPoint);
    // Matches dir itself or a path below it after a separator, so "/tmp/a" does not match
    // "/tmp/ab".
    if (mountPoint == dir || mountPoint.starts_with(dir + "/")) found.push_back(mountPoint);
  }
  return found;
}

void unmountAllUnder(const std::string& dir) {
  std::vector<std::string> mounts = mountsUnder(dir);
  // Longest first puts nested mounts before their parents, such as /d/a/b before /d/a; paths of
  // equal length keep no set order.
  std::sort(mounts.begin(), mounts.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& mountPoint : mounts) {
    // -d also detaches a loop device. If the normal unmount fails, a lazy unmount (-l) detaches
    // the point at once, and its result is ignored.
    if (runProgram({"/bin/umount", "-d", mountPoint}).exitCode != 0) {
      runProgram({"/bin/umount", "-l", "-d", mountPoint});
    }
  }
}

MountSweeper::~MountSweeper() { unmountAllUnder(dir); }

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env,
                                     const std::string& workingDirectory,
                                     const std::string& outputFile) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  execVectors vectors = execVectorsFor(argv, env);
  // Built before fork so that the child only calls c_str on it.
  const std::string output = outputFile.empty() ? "/dev/null" : outputFile;

  pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // dup2 clears O_CLOEXEC on descriptors 0, 1 and 2, so only the original descriptors close at
    // exec. If either open fails, the child exits with 126.
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // 126 marks a setup failure and 127 a failed exec, which waitExit's status shows.
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
    execve(vectors.argv[0], vectors.argv.data(), vectors.envp.data());
    _exit(127);
  }
  // The thread keeps this pointer, and the destructor joins it before the mutex and status are
  // destroyed.
  reaper_ = std::thread([this] {
    // Wait without reaping, then reap under the lock that signal() takes, so that a signal
    // never reaches another process that has taken over the pid.
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its pid cannot be reused until the reap below. The
    // call is retried only on EINTR.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    int status = 0;
    // Reaps while holding the lock. signal() checks status_ under the same lock, so it either runs
    // before this reap or sees the status and sends nothing.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    exited_.notify_all();
  });
}

// SIGKILL is skipped if the child was already reaped. join then waits for the reaper, which
// returns once the child is gone.
BackgroundProcess::~BackgroundProcess() {
  signal(SIGKILL);
  reaper_.join();
}

std::optional<int> BackgroundProcess::waitExit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Returns at once if the child was already reaped. A timeout gives an empty optional; otherwise
  // the raw status is ready for the W* macros.
  exited_.wait_for(lock, limit, [this] { return status_.has_value(); });
  return status_;
}

void BackgroundProcess::signal(int signal) {
  std::lock_guard lock(mutex_);
  if (!status_) ::kill(pid, signal);
}

}  // namespace testing_support
