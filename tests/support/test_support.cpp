/*
 * Gives tests temporary directories, file helpers and process runners. runProgram and
 * BackgroundProcess share execVectorsFor, which merges the current environment with overrides into
 * argv and envp arrays built before fork. runProgram collects standard output and error through
 * two polled pipes, then reaps the child and records its exit code or terminating signal.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X characters in tmpl in
  // place.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bootstrap-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Resolve so that tests compare against the path the program sees.
  path = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error code swallows failures, so removal never throws from the destructor.
  std::filesystem::remove_all(path, ignored);
}

// The inner block closes the stream so the file is complete before chmod, whose result is not
// checked.
void writeFile(const std::string& path, const std::string& content, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow a final symlink, so a dangling link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

execVectors execVectorsFor(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  // Entries without '=' are dropped.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Overrides replace inherited values, and the map leaves envp sorted by name.
  for (const auto& [k, v] : env) merged[k] = v;
  execVectors vectors;
  vectors.strings = argv;
  for (const auto& [k, v] : merged) vectors.strings.push_back(k + "=" + v);
  // The strings are complete: pointers into them stay valid from here on.
  for (size_t i = 0; i < vectors.strings.size(); ++i) {
    (i < argv.size() ? vectors.argv : vectors.envp).push_back(vectors.strings[i].data());
  }
  // execve needs both arrays to end with a null pointer.
  vectors.argv.push_back(nullptr);
  vectors.envp.push_back(nullptr);
  return vectors;
}

processResult runProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         const std::string& workingDirectory) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  execVectors vectors = execVectorsFor(argv, env);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // 126 marks a failed chdir and 127 a failed execve, both seen as exitCode.
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
    execve(vectors.argv[0], vectors.argv.data(), vectors.envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  processResult result;
  // Both pipes are drained together, so a child cannot block on a full pipe that nobody is
  // reading.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    // poll errors are retried, and -1 waits with no timeout.
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed entry has fd -1, which poll also ignores.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only one of exitCode and termSignal is set; the other keeps processResult's default.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

int shell(const std::string& command) {
  int status = std::system(command.c_str());
  // Anything other than a normal exit gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool processGone(pid_t pid) {
  // kill with signal 0 only checks the pid, and any failure, including lack of permission, counts
  // as gone.
  if (::kill(pid, 0) != 0) return true;
  std::string stat;
  try {
    stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return true;
  }
  // The state follows the name, which ends at the last ')'.
  const auto nameEnd = stat.rfind(')');
  // The command name may contain spaces or ')', so the state is read after the last ')': in "123
  // (a) b) Z 1" it is Z, a zombie. A missing ')' counts as gone.
  return nameEnd == std::string::npos || stat.compare(nameEnd, 4, ") Z ") == 0;
}

}  // namespace testing_support
