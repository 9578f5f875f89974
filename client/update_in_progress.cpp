#include "update_in_progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "build_config.h"
#include "c_boundary.h"
#include "clear_jobs.h"
#include "holvirac/update_client.h"
#include "intake/preflight.h"
#include "job_creation.h"
#include "job_state.h"
#include "primitives/bounded_read.h"
#include "primitives/folder_lock.h"
#include "primitives/paths.h"
#include "primitives/probes.h"
#include "primitives/protocol.h"
#include "primitives/remove_tree.h"
#include "primitives/scoped_fd.h"
#include "primitives/uuid.h"
#include "run_record.h"
#include "verify/manifest.h"

namespace client {
namespace {

using bootstrap::failWith;
using bootstrap::Result;
using bootstrap::scopedFd;
using bootstrap::systemError;
namespace protocol = bootstrap::protocol;

using atWork = std::optional<std::string>;

// The directory `below` of the data directory, opened level by level without following a
// link; an invalid descriptor when any level is missing.
Result<scopedFd> openBelowData(const std::string& data, std::string_view below) {
  scopedFd at(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!at.valid()) {
    if (errno == ENOENT) return scopedFd();
    if (errno == ELOOP || errno == ENOTDIR) return failWith("invalid data directory");
    return std::unexpected(systemError("open", data, errno));
  }
  std::string path = data;
  std::string_view rest = below;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string level(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    path = bootstrap::joinPath({path, level});
    scopedFd next(bootstrap::openDirectoryAt(at.fd, level.c_str()));
    if (!next.valid()) {
      if (errno == ENOENT) return scopedFd();
      if (errno == ELOOP || errno == ENOTDIR) return failWith("invalid job directory");
      return std::unexpected(systemError("open", path, errno));
    }
    at = std::move(next);
  }
  return at;
}

// Whether another open description holds the flock of the directory `name` in `parentFd`
// exclusively, as a download does. The probe is shared and given back as the descriptor
// closes: a download that starts meanwhile waits for it a moment, where an exclusive probe
// would make that download fail as if another held its place.
Result<bool> heldByAnother(int parentFd, const std::string& name, const std::string& path) {
  scopedFd fd(bootstrap::openDirectoryAt(parentFd, name.c_str()));
  if (!fd.valid()) {
    // Gone meanwhile, or not a directory: nothing at work there.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return false;
    return std::unexpected(systemError("open", path, errno));
  }
  while (::flock(fd.fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return true;
    return std::unexpected(systemError("flock", path, errno));
  }
  fd.locked = true;
  return false;
}

Result<bool> present(int directoryFd, std::string_view name, const std::string& path) {
  struct stat info;
  if (::fstatat(directoryFd, std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
    return true;
  if (errno == ENOENT) return false;
  return std::unexpected(systemError("lstat", path, errno));
}

// Whether the run of the job open as `jobFd` may still go on: it has neither "error" nor an
// end, and changed within kQuietJobAge.
Result<bool> runMayGoOn(int jobFd, const std::string& path) {
  for (std::string_view evidence : {protocol::kErrorFile, kRunEnd}) {
    auto found = present(jobFd, evidence, path + "/" + std::string(evidence));
    if (!found) return std::unexpected(found.error());
    if (*found) return false;
  }
  // An ended run is not in progress, whatever its records could not say (a full disk).
  if (runEnded(jobFd)) return false;
  auto quiet = quietLongEnough(jobFd, path);
  if (!quiet) return std::unexpected(quiet.error());
  return !*quiet;
}

// Whether the job being made at `name` may still be made: its maker holds it, or it
// changed within kQuietJobAge.
Result<bool> makingAtWork(int jobsFd, const std::string& name, const std::string& path) {
  scopedFd fd(bootstrap::openDirectoryAt(jobsFd, name.c_str()));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return false;
    return std::unexpected(systemError("open", path, errno));
  }
  if (makerAtWork(fd.fd)) return true;
  auto quiet = quietLongEnough(fd.fd, path);
  if (!quiet) return std::unexpected(quiet.error());
  return !*quiet;
}

// Whether the job `name` is one of `app` whose run may still be going: it names `app` and
// its run may go on.
Result<bool> jobAtWork(int jobsFd, const std::string& name, const std::string& path,
                       const std::string& app) {
  scopedFd jobFd(bootstrap::openDirectoryAt(jobsFd, name.c_str()));
  if (!jobFd.valid()) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return false;
    return std::unexpected(systemError("open", path, errno));
  }
  const std::string jobFile = path + "/" + std::string(protocol::kJobFile);
  auto bytes = bootstrap::limitedAt(jobFd.fd, std::string(protocol::kJobFile), jobFile,
                                    protocol::kJobFileCap);
  if (!bytes) {
    // A job file the bootstrap cannot read as one (a link, a device, too large) runs nothing.
    const std::string& message = bytes.error().message;
    if (message.ends_with(bootstrap::notRegularFile) || message == bootstrap::fileTooLarge)
      return false;
    return std::unexpected(bytes.error());
  }
  if (!*bytes) return false;  // no job file: the bootstrap refuses it
  auto fields = bootstrap::decodeJob(**bytes);
  if (!fields || bootstrap::cleanPath(fields->App) != app) return false;
  return runMayGoOn(jobFd.fd, path);
}

Result<atWork> jobsAtWork(const std::string& data, const std::string& app) {
  auto jobs = openBelowData(data, protocol::kJobsFolder);
  if (!jobs) return std::unexpected(jobs.error());
  if (!jobs->valid()) return atWork();
  const std::string folder = bootstrap::joinPath({data, protocol::kJobsFolder});
  auto names = namesIn(jobs->fd, folder);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (isMakingName(name)) {
      // Another instance makes a job; which application it is for is not written yet.
      auto going = makingAtWork(jobs->fd, name, folder + "/" + name);
      if (!going) return std::unexpected(going.error());
      if (*going)
        return atWork("an update job is in progress: " + folder + "/" + name.substr(1, 36));
      continue;
    }
    if (!bootstrap::uuidValid(name)) continue;
    const std::string path = folder + "/" + name;
    auto going = jobAtWork(jobs->fd, name, path, app);
    if (!going) return std::unexpected(going.error());
    if (*going) return atWork("an update job is in progress: " + path);
  }
  return atWork();
}

Result<atWork> downloadsAtWork(const std::string& data) {
  auto downloads = openBelowData(data, kDownloadsFolderBelowData);
  if (!downloads) return std::unexpected(downloads.error());
  if (!downloads->valid()) return atWork();
  const std::string folder = bootstrap::joinPath({data, kDownloadsFolderBelowData});
  auto names = namesIn(downloads->fd, folder);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const std::string path = folder + "/" + name;
    auto held = heldByAnother(downloads->fd, name, path);
    if (!held) return std::unexpected(held.error());
    if (*held) return atWork("a download of an update is in progress: " + path);
  }
  return atWork();
}

}  // namespace

Result<std::set<std::string>> versionsAtWork(const std::string& dataDirectory) {
  std::set<std::string> versions;
  auto jobs = openBelowData(dataDirectory, protocol::kJobsFolder);
  if (!jobs) return std::unexpected(jobs.error());
  if (!jobs->valid()) return versions;
  const std::string folder = bootstrap::joinPath({dataDirectory, protocol::kJobsFolder});
  auto names = namesIn(jobs->fd, folder);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (isMakingName(name)) {
      auto going = makingAtWork(jobs->fd, name, folder + "/" + name);
      if (!going) return std::unexpected(going.error());
      if (*going) return failWith("version of a job at work unknown: " + folder + "/" + name);
      continue;
    }
    if (!bootstrap::uuidValid(name)) continue;
    const std::string path = folder + "/" + name;
    scopedFd jobFd(bootstrap::openDirectoryAt(jobs->fd, name.c_str()));
    if (!jobFd.valid()) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
      return std::unexpected(systemError("open", path, errno));
    }
    auto going = runMayGoOn(jobFd.fd, path);
    if (!going) return std::unexpected(going.error());
    if (!*going) continue;
    const std::string manifestPath = path + "/" + std::string(protocol::kManifestFile);
    auto bytes = bootstrap::limitedAt(jobFd.fd, std::string(protocol::kManifestFile), manifestPath,
                                      protocol::kManifestCap);
    auto decoded = bytes && *bytes
                       ? bootstrap::decodeManifest(**bytes)
                       : bootstrap::Result<bootstrap::manifest>(bootstrap::failWith("no manifest"));
    if (!decoded || decoded->Version.empty())
      return failWith("version of a job at work unknown: " + path);
    versions.insert(decoded->Version);
  }
  return versions;
}

Result<atWork> updateAtWork(const std::string& dataDirectory, const std::string& app) {
  if (!dataDirectory.starts_with('/')) return failWith("invalid data directory");
  const std::string bundle = std::string(bootstrap::kProductName) + ".app";
  if (!app.starts_with('/') || bootstrap::baseName(app) != bundle)
    return failWith("invalid application path");
  const std::string cleanApp = bootstrap::cleanPath(app);

  const std::string folder = bootstrap::applicationFolder(cleanApp);
  // An instant's shared probe of the update lock: a bootstrap that starts at that instant
  // waits for it rather than failing as if another update held the folder.
  if (!bootstrap::absent(folder)) {
    auto busy = bootstrap::applicationFolderBusy(folder);
    if (!busy) return std::unexpected(busy.error());
    if (*busy) return atWork(std::string(bootstrap::folderLockHeld));
  }
  if (bootstrap::absent(dataDirectory)) return atWork();
  auto data = bootstrap::checkedDataDirectory(dataDirectory);
  if (!data) return std::unexpected(data.error());
  auto job = jobsAtWork(*data, cleanApp);
  if (!job || *job) return job;
  return downloadsAtWork(*data);
}

}  // namespace client

extern "C" hvu_status hvu_update_in_progress(const char* data_directory, const char* app,
                                             hvu_error* error) {
  return client::guarded(error, [&] {
    if (data_directory == nullptr || app == nullptr)
      return client::fail(error, HVU_REFUSED, "missing argument");
    auto found = client::updateAtWork(data_directory, app);
    if (!found) {
      const std::string& message = found.error().message;
      const bool refused = message == "invalid data directory" ||
                           message == "invalid job directory" ||
                           message == "invalid application path";
      return client::fail(error, refused ? HVU_REFUSED : HVU_FAILED, message);
    }
    if (*found) return client::fail(error, HVU_BUSY, **found);
    return client::succeed(error);
  });
}
