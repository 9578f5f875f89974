/*
 * Gives the device and inode of a path itself through lstat, or nothing when lstat fails.
 */
#include "primitives/file_identity.h"

#include <sys/stat.h>

namespace bootstrap {

std::optional<fileIdentity> identityOf(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return fileIdentity{info.st_dev, info.st_ino};
}

}  // namespace bootstrap
