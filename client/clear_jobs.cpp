#include "clear_jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "fetch/download/download_store.h"
#include "intake/preflight.h"
#include "job_creation.h"
#include "job_state.h"
#include "kept_base.h"
#include "primitives/bounded_read.h"
#include "primitives/bundle_properties.h"
#include "primitives/folder_lock.h"
#include "primitives/paths.h"
#include "primitives/probes.h"
#include "primitives/protocol.h"
#include "primitives/remove_tree.h"
#include "primitives/scoped_fd.h"
#include "primitives/uuid.h"
#include "run_record.h"

namespace client {
namespace {

namespace protocol = bootstrap::protocol;
using bootstrap::Error;
using bootstrap::failWith;
using bootstrap::makeError;
using bootstrap::Result;
using bootstrap::scopedFd;
using bootstrap::systemError;

struct dirCloser {
  void operator()(DIR* stream) const { ::closedir(stream); }
};

// Keeps the first failure of a clear; the clear goes on with what it can prove.
void noteFailure(clearReport& report, Error error) {
  if (!report.failure) report.failure = std::move(error);
}

// A small file below a directory descriptor, read without following a link.
struct smallFile {
  enum class kind { absent, unusable, content } is = kind::absent;  // unusable: not a
  std::string bytes;  // regular file, or over the cap: what the bootstrap refuses
};

Result<smallFile> readBelow(int directoryFd, const std::string& name, const std::string& path,
                            std::int64_t cap) {
  scopedFd file(::openat(directoryFd, name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return smallFile{};
    if (errno == ELOOP) return smallFile{smallFile::kind::unusable, ""};
    return std::unexpected(systemError("open", path, errno));
  }
  struct stat info;
  if (::fstat(file.fd, &info) != 0) return std::unexpected(systemError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return smallFile{smallFile::kind::unusable, ""};
  auto bytes = bootstrap::limitedFrom(file.fd, path, cap);
  if (bytes) return smallFile{smallFile::kind::content, std::move(*bytes)};
  if (bytes.error().message == bootstrap::fileTooLarge)
    return smallFile{smallFile::kind::unusable, ""};
  return std::unexpected(bytes.error());
}

// True when `name` below `directoryFd` is a regular file; false when it is absent or
// something else.
Result<bool> regularFileBelow(int directoryFd, const std::string& name, const std::string& path) {
  struct stat info;
  if (::fstatat(directoryFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
    return S_ISREG(info.st_mode);
  if (errno == ENOENT) return false;
  return std::unexpected(systemError("lstat", path, errno));
}

// Whether an update run holds each application folder, asked once per folder in a clear by
// an instant's probe of its update lock: a clear holds no lock while it works, so that an
// update that starts meanwhile never waits for it. A run that starts after the probe makes
// its own siblings, which no listing before the probe can name, and takes no job that has
// been quiet for kQuietJobAge.
struct folderProbes {
  std::map<std::string, Result<bool>> asked;

  const Result<bool>& busy(const std::string& folder) {
    auto it = asked.find(folder);
    if (it == asked.end())
      it = asked.emplace(folder, bootstrap::applicationFolderBusy(folder)).first;
    return it->second;
  }
};

enum class verdict { ended, running, unknown };

// A run has provably ended when its job holds "error" or the watcher's end record; or
// when the job has been quiet for kQuietJobAge and no bootstrap can be at work on it: its
// job file is missing or one the bootstrap refuses, or no bootstrap holds its folder.
// Anything that cannot be read gives `unknown`, with the failure noted.
verdict runOf(int jobFd, const std::string& path, folderProbes& probes, clearReport& report) {
  for (std::string_view evidence : {protocol::kErrorFile, kRunEnd}) {
    auto present =
        regularFileBelow(jobFd, std::string(evidence), path + "/" + std::string(evidence));
    if (!present) {
      noteFailure(report, present.error());
      return verdict::unknown;
    }
    if (*present) return verdict::ended;
  }
  // A run whose end could not be recorded (a full disk, a killed watcher) has ended too.
  if (runEnded(jobFd)) return verdict::ended;
  auto quiet = quietLongEnough(jobFd, path);
  if (!quiet) {
    noteFailure(report, quiet.error());
    return verdict::unknown;
  }
  if (!*quiet) return verdict::running;
  const std::string jobFile = path + "/" + std::string(protocol::kJobFile);
  auto file = readBelow(jobFd, std::string(protocol::kJobFile), jobFile, protocol::kJobFileCap);
  if (!file) {
    noteFailure(report, file.error());
    return verdict::unknown;
  }
  if (file->is != smallFile::kind::content) return verdict::ended;
  auto fields = bootstrap::decodeJob(file->bytes);
  if (!fields || !fields->App.starts_with('/')) return verdict::ended;
  const std::string folder = bootstrap::applicationFolder(fields->App);
  const auto& busy = probes.busy(folder);
  if (busy) return *busy ? verdict::running : verdict::ended;
  if (bootstrap::absent(folder)) return verdict::ended;
  noteFailure(report, busy.error());
  return verdict::unknown;
}

// Removes the directory `name` in the directory open as `parentFd`, counting it in
// `removed`; the first failure of a clear is kept in the report.
void removeCounted(int parentFd, const std::string& name, const std::string& path, int& removed,
                   clearReport& report) {
  auto done =
      bootstrap::removeDirectoryAt(parentFd, name, path, makeError(path + " is not a directory"));
  if (done) {
    ++removed;
  } else {
    noteFailure(report, done.error());
  }
}

// True when a file system is still attached at the job's mount directory: the image of a
// run that could not detach it. Removing the job would walk into the image.
Result<bool> imageAttached(int jobFd, const std::string& path) {
  struct stat job, mount;
  if (::fstat(jobFd, &job) != 0) return std::unexpected(systemError("stat", path, errno));
  const std::string name(protocol::kMountDirectory);
  if (::fstatat(jobFd, name.c_str(), &mount, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(systemError("lstat", path + "/" + name, errno));
  }
  return S_ISDIR(mount.st_mode) && mount.st_dev != job.st_dev;
}

// Removes one job directory when its run has provably ended. A job whose lock another
// process holds is being made, or cleared, there.
void clearJob(int jobsFd, const std::string& jobs, const std::string& name, folderProbes& probes,
              clearReport& report) {
  const std::string path = jobs + "/" + name;
  scopedFd jobFd(bootstrap::openDirectoryAt(jobsFd, name.c_str()));
  if (!jobFd.valid()) {
    // Gone meanwhile, or a link or a file with a job's name: not a job.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return;
    ++report.jobsKept;
    return noteFailure(report, systemError("open", path, errno));
  }
  auto locked = bootstrap::lockedExclusive(jobFd.fd, path, false);
  jobFd.locked = locked && *locked;
  if (!locked || !*locked) {
    ++report.jobsKept;
    if (!locked) noteFailure(report, locked.error());
    return;
  }
  auto attached = imageAttached(jobFd.fd, path);
  if (!attached) noteFailure(report, attached.error());
  if (!attached || *attached || runOf(jobFd.fd, path, probes, report) != verdict::ended) {
    ++report.jobsKept;
    return;
  }
  removeCounted(jobsFd, name, path, report.jobsRemoved, report);
}

// Removes a job that was being made when its maker was killed: its maker's lock is free
// and nothing in it changed for kQuietJobAge.
void clearMaking(int jobsFd, const std::string& jobs, const std::string& name,
                 clearReport& report) {
  const std::string path = jobs + "/" + name;
  scopedFd fd(bootstrap::openDirectoryAt(jobsFd, name.c_str()));
  if (!fd.valid() || makerAtWork(fd.fd)) return;
  auto quiet = quietLongEnough(fd.fd, path);
  if (!quiet) return noteFailure(report, quiet.error());
  if (*quiet) removeCounted(jobsFd, name, path, report.jobsRemoved, report);
}

// The folder of the jobs below the data directory, walked from a descriptor without
// following a link. Fails only to refuse a link; any other failure is noted in the report
// and, like a missing folder, gives an invalid descriptor.
Result<scopedFd> openJobsFolder(const std::string& dataDirectory, clearReport& report) {
  scopedFd at(::open(dataDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!at.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return failWith("invalid data directory");
    noteFailure(report, systemError("open", dataDirectory, errno));
    return scopedFd();
  }
  std::string path = dataDirectory;
  std::string_view rest = protocol::kJobsFolder;
  while (!rest.empty()) {
    const std::string name(rest.substr(0, rest.find('/')));
    rest.remove_prefix(std::min(rest.size(), name.size() + 1));
    path += "/" + name;
    scopedFd below(bootstrap::openDirectoryAt(at.fd, name.c_str()));
    if (!below.valid()) {
      if (errno == ELOOP || errno == ENOTDIR) return failWith("invalid job directory");
      if (errno != ENOENT) noteFailure(report, systemError("open", path, errno));
      return scopedFd();
    }
    at = std::move(below);
  }
  return at;
}

// Why `app` is not a complete bundle of this application, or "" when it is; a call that
// fails otherwise than on a missing file is an error.
Result<std::string> bundleDefect(const std::string& app) {
  struct stat info;
  if (::lstat(app.c_str(), &info) != 0) {
    if (errno == ENOENT) return "installed application missing";
    return std::unexpected(systemError("lstat", app, errno));
  }
  if (!S_ISDIR(info.st_mode)) return "installed application is not a directory";
  const std::string executable =
      bootstrap::joinPath({app, "Contents/MacOS", bootstrap::kProductName});
  if (::stat(executable.c_str(), &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
      return std::unexpected(systemError("stat", executable, errno));
    return "installed application has no executable";
  }
  if (!S_ISREG(info.st_mode) || !(info.st_mode & 0111))
    return "installed application has no executable";
  // A plutil that could not be run to an answer is a failure that says why, not a defect.
  auto identifier = bootstrap::checkedIdentifier(app);
  if (!identifier) return std::unexpected(std::move(identifier.error()));
  if (!*identifier) return "installed application identifier unexpected";
  return "";
}

// The kind of a sibling named ".Holvirac-KIND-ID.app" and its ID, or nothing.
std::optional<std::pair<std::string_view, std::string>> siblingOf(std::string_view name) {
  // The ID is the last 36 characters before ".app"; the rest must be the name of a kind.
  constexpr std::size_t kIdLength = 36;
  constexpr std::string_view kSuffix = ".app";
  if (!name.ends_with(kSuffix) || name.size() < kSuffix.size() + kIdLength) return std::nullopt;
  const std::string id(name.substr(name.size() - kSuffix.size() - kIdLength, kIdLength));
  if (!bootstrap::uuidValid(id)) return std::nullopt;
  for (std::string_view kind : protocol::kSiblingKinds) {
    if (name == protocol::siblingName(kind, id)) return std::pair{kind, id};
  }
  return std::nullopt;
}

// True when the job `id` holds a "ready" equal to its "prepared": the version installed by
// its swap started and confirmed, so the bundle it replaced is no longer needed.
Result<bool> confirmedReady(int jobsFd, const std::string& jobs, const std::string& id) {
  if (jobsFd < 0) return false;
  const std::string path = jobs + "/" + id;
  scopedFd jobFd(bootstrap::openDirectoryAt(jobsFd, id.c_str()));
  if (!jobFd.valid()) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return false;
    return std::unexpected(systemError("open", path, errno));
  }
  std::string versions[2];
  const std::string_view markers[2] = {protocol::kPreparedMarker, protocol::kReadyMarker};
  for (int i = 0; i < 2; ++i) {
    const std::string name(markers[i]);
    auto marker = readBelow(jobFd.fd, name, path + "/" + name, protocol::kMarkerCap);
    if (!marker) return std::unexpected(marker.error());
    if (marker->is != smallFile::kind::content || marker->bytes.empty()) return false;
    versions[i] = marker->bytes;
  }
  return versions[0] == versions[1];
}

// Removes the siblings of `app` that no run needs: staging and failed bundles, and
// previous bundles whose run reached "ready". Only while this clear holds the folder's
// lock: a running update owns its siblings.
void clearSiblings(const std::string& app, int jobsFd, const std::string& jobs,
                   folderProbes& probes, clearReport& report) {
  const std::string parent = bootstrap::dirPart(app);
  scopedFd parentFd(bootstrap::openDirectory(parent));
  if (!parentFd.valid()) return noteFailure(report, systemError("open", parent, errno));
  auto names = namesIn(parentFd.fd, parent);
  if (!names) return noteFailure(report, names.error());
  std::vector<std::pair<std::string, std::string>> siblings;  // name, previous bundle's ID
  for (const std::string& name : *names) {
    auto sibling = siblingOf(name);
    if (!sibling) continue;
    struct stat info;
    if (::fstatat(parentFd.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) noteFailure(report, systemError("lstat", parent + "/" + name, errno));
      continue;
    }
    if (!S_ISDIR(info.st_mode)) continue;
    siblings.emplace_back(name, sibling->first == protocol::kPreviousKind ? sibling->second : "");
  }
  if (siblings.empty()) return;
  // Asked after the listing, so that every sibling listed was there before any run that
  // holds the folder later started; and asked again before each removal, so that the clear
  // gives way to a run that starts meanwhile.
  auto stillFree = [&](const Result<bool>& busy) {
    if (busy && !*busy) return true;
    report.note = "sibling bundles left in place: " +
                  (busy ? std::string(bootstrap::folderLockHeld) : busy.error().message);
    if (!busy) noteFailure(report, busy.error());
    return false;
  };
  if (!stillFree(probes.busy(parent))) return;
  for (const auto& [name, previousOf] : siblings) {
    const std::string path = parent + "/" + name;
    if (!stillFree(bootstrap::applicationFolderBusy(parent))) return;
    if (!previousOf.empty()) {
      auto confirmed = confirmedReady(jobsFd, jobs, previousOf);
      if (!confirmed) noteFailure(report, confirmed.error());
      if (!confirmed || !*confirmed) {
        ++report.bundlesKept;
        if (!report.keptNote.empty()) report.keptNote += "; ";
        report.keptNote += "previous version kept at " + path +
                           ": the update that replaced it was not confirmed to start";
        continue;
      }
    }
    removeCounted(parentFd.fd, name, path, report.bundlesRemoved, report);
  }
}

}  // namespace

Result<std::vector<std::string>> namesIn(int directoryFd, const std::string& path) {
  const int fd = ::dup(directoryFd);
  if (fd < 0) return std::unexpected(systemError("dup", path, errno));
  std::unique_ptr<DIR, dirCloser> stream(::fdopendir(fd));
  if (!stream) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(systemError("opendir", path, err));
  }
  ::rewinddir(stream.get());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return std::unexpected(systemError("readdir", path, errno));
  return names;
}

Result<bool> quietLongEnough(int jobFd, const std::string& path) {
  struct stat info;
  if (::fstat(jobFd, &info) != 0) return std::unexpected(systemError("stat", path, errno));
  std::time_t newest = info.st_mtime;
  auto names = namesIn(jobFd, path);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (::fstatat(jobFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;  // it changes right now
      return std::unexpected(systemError("lstat", path + "/" + name, errno));
    }
    newest = std::max(newest, info.st_mtime);
  }
  return newest + kQuietJobAge.count() <= std::time(nullptr);
}

Result<clearReport> clearEndedJobs(const std::string& dataDirectory, const std::string& app) {
  if (!dataDirectory.starts_with('/')) return failWith("invalid data directory");
  const std::string bundle = std::string(bootstrap::kProductName) + ".app";
  if (!app.starts_with('/') || bootstrap::baseName(app) != bundle)
    return failWith("invalid application path");
  // A data directory not made yet holds no job; the siblings may still need clearing.
  const bool noData = bootstrap::absent(dataDirectory);
  auto data =
      noData ? Result<std::string>(dataDirectory) : bootstrap::checkedDataDirectory(dataDirectory);
  if (!data) return std::unexpected(data.error());
  clearReport report;
  const std::string jobs = bootstrap::joinPath({*data, protocol::kJobsFolder});
  auto jobsFd = noData ? Result<scopedFd>(scopedFd()) : openJobsFolder(*data, report);
  if (!jobsFd) return std::unexpected(jobsFd.error());
  // Without a complete bundle at `app` an update may have stopped half-way: a sibling may
  // hold the only copy of the application, and the job directories tell what happened.
  auto defect = bundleDefect(app);
  if (!defect) noteFailure(report, defect.error());
  if (!defect || !defect->empty()) {
    report.note = "nothing removed: " + (defect ? *defect : defect.error().message);
    return report;
  }
  // Downloads of releases this application can no longer take, that no download holds;
  // and the kept bases of every version but the installed one, which alone can serve the
  // next patch.
  auto installed = bootstrap::plist(app, "CFBundleShortVersionString");
  if (installed) (void)removeIdleDownloads(*data, {std::string(), *installed});
  (void)clearOtherBases(*data, installed ? *installed : std::string());
  const int jobsAt = jobsFd->fd;
  folderProbes probes;
  // Siblings first: a previous bundle may go only while its job still tells that its run
  // reached "ready".
  clearSiblings(bootstrap::cleanPath(app), jobsAt, jobs, probes, report);
  if (jobsAt < 0) return report;
  auto names = namesIn(jobsAt, jobs);
  if (!names) {
    noteFailure(report, names.error());
    return report;
  }
  for (const std::string& name : *names) {
    if (bootstrap::uuidValid(name)) clearJob(jobsAt, jobs, name, probes, report);
    if (isMakingName(name)) clearMaking(jobsAt, jobs, name, report);
  }
  return report;
}

}  // namespace client
