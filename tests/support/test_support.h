// Helpers shared by the tests: temporary directories, files and child processes.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the end.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

void writeFile(const std::string& path, const std::string& content, int mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);  // lstat succeeds

// What a finished child process left behind.
struct processResult {
  int exitCode = -1;   // -1 when ended by a signal
  int termSignal = 0;  // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// Argument and environment vectors for execve, prepared before fork: the current
// environment with `env` laid over it.
struct execVectors {
  std::vector<std::string> strings;  // owns what argv and envp point into
  std::vector<char*> argv;
  std::vector<char*> envp;
};
execVectors execVectorsFor(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env);

// Runs `argv` (argv[0] is the program path) with the current environment plus `env`
// overrides, standard input from /dev/null, and collects both output streams.
processResult runProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& workingDirectory = "");

// Runs a shell command line with /bin/sh -c; returns its exit code.
int shell(const std::string& command);

// Whether the process `pid`, which need not be a child of this one, has ended: no process,
// or only a zombie waiting for its parent, has its ID.
bool processGone(pid_t pid);

}  // namespace testing_support
