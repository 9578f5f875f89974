/*
 * Finds and reads the check's own files. checkDirectory accepts only an absolute data directory
 * reached without links, then makes or confirms its updates folder. readOwnFile reads one file
 * there under a size cap through bootstrap::limitedAt.
 */
#include "trust/check_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "primitives/bounded_read.h"
#include "primitives/paths.h"
#include "primitives/protocol.h"
#include "primitives/scoped_fd.h"

namespace client {

using bootstrap::failWith;
using bootstrap::systemError;

bootstrap::Result<std::string> checkDirectory(const std::string& dataDirectory) {
  if (!dataDirectory.starts_with('/')) return failWith("invalid data directory");
  // A data directory reached through a link is refused, as a job for it would be: the
  // check's files and the job's must lie in one place.
  auto resolved = bootstrap::resolveSymlinks(dataDirectory);
  // The resolved path must equal the cleaned one; any path that resolves differently from its
  // cleaned form is refused.
  if (!resolved || *resolved != bootstrap::cleanPath(dataDirectory))
    return failWith("invalid data directory");
  const std::string directory =
      bootstrap::joinPath({dataDirectory, bootstrap::protocol::kUpdatesFolder});
  // EEXIST is accepted so that an existing folder is reused. The lstat below then refuses one that
  // is a link or not a directory, since lstat does not follow a final link.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(systemError("mkdir", directory, errno));
  struct stat info;
  if (::lstat(directory.c_str(), &info) != 0)
    return std::unexpected(systemError("lstat", directory, errno));
  if (!S_ISDIR(info.st_mode)) return failWith(directory + " is not a directory");
  return directory;
}

bootstrap::Result<std::optional<std::string>> readOwnFile(const std::string& path,
                                                          std::int64_t cap) {
  auto content = bootstrap::limitedAt(AT_FDCWD, path, path, cap);
  // Only the too-large error is rewritten, so that it names the path; every other result is
  // returned as limitedAt gave it.
  if (!content && content.error().message == bootstrap::fileTooLarge)
    return failWith(path + ": " + bootstrap::fileTooLarge);
  return content;
}

}  // namespace client
