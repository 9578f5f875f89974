#include "clear_jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "intake/preflight.h"
#include "primitives/bounded_read.h"
#include "primitives/bundle_properties.h"
#include "primitives/folder_lock.h"
#include "primitives/paths.h"
#include "primitives/probes.h"
#include "primitives/remove_tree.h"
#include "primitives/scoped_fd.h"
#include "primitives/uuid.h"

namespace client {
namespace {

using bootstrap::Error;
using bootstrap::failWith;
using bootstrap::makeError;
using bootstrap::Result;
using bootstrap::scopedFd;
using bootstrap::Status;

constexpr std::int64_t kJobFileCap = 16384;
constexpr std::string_view kSiblingKinds[] = {"staging", "previous", "failed"};

struct dirCloser {
  void operator()(DIR* stream) const { ::closedir(stream); }
};

// The names in a directory; none when it cannot be read.
std::vector<std::string> namesIn(int directoryFd) {
  std::vector<std::string> names;
  const int fd = ::dup(directoryFd);
  if (fd < 0) return names;
  std::unique_ptr<DIR, dirCloser> stream(::fdopendir(fd));
  if (!stream) {
    ::close(fd);
    return names;
  }
  ::rewinddir(stream.get());
  while (const dirent* entry = ::readdir(stream.get())) names.emplace_back(entry->d_name);
  return names;
}

bool isRealDirectory(int directoryFd, const std::string& name) {
  struct stat info;
  return ::fstatat(directoryFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(info.st_mode);
}

// The locks taken on application folders during one clear, by folder; each says whether
// a run for an application in that folder may still be going on.
struct folderLocks {
  std::map<std::string, Result<scopedFd>> held;

  // False only when a running bootstrap holds the folder.
  bool free(const std::string& folder) {
    auto it = held.find(folder);
    if (it == held.end()) it = held.emplace(folder, bootstrap::lockFolder(folder)).first;
    return it->second || it->second.error().message != bootstrap::folderLockHeld;
  }
};

// A job has ended when it has "error", or when no run of its application can be going on.
// A job file that cannot be read names no application the bootstrap would accept.
bool jobEnded(const std::string& jobDirectory, folderLocks& locks) {
  if (!bootstrap::absent(jobDirectory + "/error")) return true;
  auto bytes = bootstrap::limited(jobDirectory + "/job.json", kJobFileCap);
  if (!bytes) return true;
  auto fields = bootstrap::decodeJob(*bytes);
  if (!fields || !fields->App.starts_with('/')) return true;
  // The folder the bootstrap locks: the one that holds App, a trailing "/" aside.
  return locks.free(bootstrap::dirPart(bootstrap::cleanPath(fields->App)));
}

// Removes the directory `name` in the directory open as `parentFd`, counting it in
// `removed`; the first failure of a clear is kept in the report.
void removeCounted(int parentFd, const std::string& name, const std::string& path, int& removed,
                   clearReport& report) {
  auto done =
      bootstrap::removeDirectoryAt(parentFd, name, path, makeError(path + " is not a directory"));
  if (done) {
    ++removed;
  } else if (!report.failure) {
    report.failure = done.error();
  }
}

void clearJobs(const std::string& dataDirectory, folderLocks& locks, clearReport& report) {
  const std::string jobs = bootstrap::joinPath({dataDirectory, "updates/mac"});
  scopedFd jobsFd(::open(jobs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!jobsFd.valid()) return;  // no job was ever made here
  for (const std::string& name : namesIn(jobsFd.fd)) {
    if (!bootstrap::uuidValid(name) || !isRealDirectory(jobsFd.fd, name)) continue;
    const std::string path = jobs + "/" + name;
    if (!jobEnded(path, locks)) {
      ++report.jobsKept;
      continue;
    }
    removeCounted(jobsFd.fd, name, path, report.jobsRemoved, report);
  }
}

// A complete bundle of this application at `app`, or why not.
Status completeBundle(const std::string& app) {
  struct stat info;
  if (::lstat(app.c_str(), &info) != 0) {
    if (errno == ENOENT) return failWith("installed application missing");
    return std::unexpected(bootstrap::systemError("lstat", app, errno));
  }
  if (!S_ISDIR(info.st_mode)) return failWith("installed application is not a directory");
  const std::string executable =
      bootstrap::joinPath({app, "Contents/MacOS", bootstrap::kProductName});
  if (::stat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !(info.st_mode & 0111))
    return failWith("installed application has no executable");
  auto identifier = bootstrap::plist(app, "CFBundleIdentifier");
  if (!identifier || *identifier != bootstrap::kBundleIdentifier)
    return failWith("installed application identifier unexpected");
  return {};
}

// ".Holvirac-KIND-ID.app" for one of the three kinds and a valid ID.
bool isSiblingName(std::string_view name) {
  const std::string head = "." + std::string(bootstrap::kProductName) + "-";
  if (!name.starts_with(head) || !name.ends_with(".app")) return false;
  name = name.substr(head.size(), name.size() - head.size() - 4);
  for (std::string_view kind : kSiblingKinds) {
    if (name.starts_with(kind) && name.size() > kind.size() && name[kind.size()] == '-' &&
        bootstrap::uuidValid(name.substr(kind.size() + 1)))
      return true;
  }
  return false;
}

void clearSiblings(const std::string& app, folderLocks& locks, clearReport& report) {
  const std::string parent = bootstrap::dirPart(app);
  scopedFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd.valid()) return;
  std::vector<std::string> siblings;
  for (const std::string& name : namesIn(parentFd.fd)) {
    if (isSiblingName(name) && isRealDirectory(parentFd.fd, name)) siblings.push_back(name);
  }
  if (siblings.empty()) return;
  // Only while this application's folder lock is ours: a running update owns its siblings.
  locks.free(parent);
  const auto& lock = locks.held.at(parent);
  if (!lock) {
    report.note = "sibling bundles left in place: " + lock.error().message;
    return;
  }
  for (const std::string& name : siblings) {
    const std::string path = parent + "/" + name;
    removeCounted(parentFd.fd, name, path, report.bundlesRemoved, report);
  }
}

}  // namespace

Result<clearReport> clearEndedJobs(const std::string& dataDirectory, const std::string& app) {
  if (!dataDirectory.starts_with('/')) return failWith("invalid data directory");
  const std::string bundle = std::string(bootstrap::kProductName) + ".app";
  if (!app.starts_with('/') || bootstrap::baseName(app) != bundle)
    return failWith("invalid application path");
  clearReport report;
  // Without a complete bundle at `app` an update may have stopped half-way: a sibling may
  // hold the only copy of the application, and the job directories tell what happened.
  if (auto healthy = completeBundle(app); !healthy) {
    report.note = "nothing removed: " + healthy.error().message;
    return report;
  }
  folderLocks locks;
  clearJobs(dataDirectory, locks, report);
  clearSiblings(bootstrap::cleanPath(app), locks, report);
  return report;
}

}  // namespace client
