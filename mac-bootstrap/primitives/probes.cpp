#include "primitives/probes.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <csignal>
#include <limits>

namespace bootstrap {

bool absent(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

bool alive(std::int64_t pid) {
  // Zero and negative values would address process groups, and larger values would be
  // truncated into some other process's identifier: neither names this process.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace bootstrap
