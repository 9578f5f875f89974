#include "primitives/probes.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <limits>

namespace bootstrap {

bool absent(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

processEndWatch watchedProcess(std::int64_t pid) {
  // Zero and negative values would address process groups, and larger values would be
  // truncated into some other process's identifier: neither names this process.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
    processEndWatch none;
    none.ended = true;
    return none;
  }
  return watchProcessEnd(static_cast<pid_t>(pid));
}

bool alive(processEndWatch& watch) { return !processHasEnded(watch); }

bool alive(std::int64_t pid) {
  processEndWatch watch = watchedProcess(pid);
  return alive(watch);
}

}  // namespace bootstrap
