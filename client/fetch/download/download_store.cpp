#include "fetch/download/download_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <random>
#include <vector>

#include "primitives/atomic_write.h"
#include "primitives/bounded_read.h"
#include "primitives/folder_lock.h"
#include "primitives/paths.h"
#include "primitives/platform.h"
#include "primitives/protocol.h"
#include "primitives/remove_tree.h"
#include "verify/version.h"

namespace client {
namespace {

using bootstrap::failWith;
using bootstrap::Result;
using bootstrap::scopedFd;
using bootstrap::Status;
using bootstrap::systemError;

// Opens the directory `name` in `parentFd`, making it (0700) when it is missing; never
// through a link.
Result<scopedFd> madeDirectoryAt(int parentFd, const std::string& name, const std::string& path) {
  if (::mkdirat(parentFd, name.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(systemError("mkdir", path, errno));
  scopedFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(systemError("open", path, errno));
  return fd;
}

Result<downloadPlace> locked(const std::string& directory) {
  auto fd = bootstrap::lockFolder(directory);
  if (!fd) {
    if (fd.error().message == bootstrap::folderLockHeld) return failWith(downloadLockHeld);
    return std::unexpected(fd.error());
  }
  // A clear that took the lock first may have removed the directory meanwhile: the lock
  // then sits on a directory no longer linked there.
  struct stat held, linked;
  if (::fstat(fd->fd, &held) != 0) return std::unexpected(systemError("fstat", directory, errno));
  if (::lstat(directory.c_str(), &linked) != 0 || held.st_ino != linked.st_ino ||
      held.st_dev != linked.st_dev)
    return failWith(directory + " was removed meanwhile");
  return downloadPlace{directory, std::move(*fd)};
}

struct dirCloser {
  void operator()(DIR* stream) const { ::closedir(stream); }
};

std::vector<std::string> directoriesIn(int directoryFd) {
  std::vector<std::string> names;
  const int fd = ::dup(directoryFd);
  if (fd < 0) return names;
  std::unique_ptr<DIR, dirCloser> stream(::fdopendir(fd));
  if (!stream) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string name = entry->d_name;
    struct stat info;
    if (name == "." || name == "..") continue;
    if (::fstatat(directoryFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode))
      names.push_back(name);
  }
  return names;
}

// True when no download holds the directory `name`: its lock could be taken (and is held
// by `lock` until the removal is done).
bool unlocked(int parentFd, const std::string& name, scopedFd& lock) {
  lock = scopedFd(bootstrap::openDirectoryAt(parentFd, name.c_str()));
  if (!lock.valid()) return false;
  auto taken = bootstrap::lockedExclusive(lock.fd, name, false);
  lock.locked = taken && *taken;
  return lock.locked;
}

// Makes the directory `name` in `parentFd` already locked: made under a temporary name,
// locked, then renamed to `name`. Nothing when `name` exists already.
Result<std::optional<scopedFd>> lockedFresh(int parentFd, const std::string& parentPath,
                                            const std::string& name) {
  struct stat info;
  if (::fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
    return std::optional<scopedFd>();
  std::string temporary;
  for (int tries = 0;; ++tries) {
    std::random_device entropy;
    temporary = std::string(kMakingPrefix) + std::to_string(entropy()) + "-" + name;
    if (::mkdirat(parentFd, temporary.c_str(), 0700) == 0) break;
    if (errno != EEXIST || tries == 3)
      return std::unexpected(systemError("mkdir", parentPath + "/" + temporary, errno));
  }
  const std::string temporaryPath = parentPath + "/" + temporary;
  scopedFd fd(bootstrap::openDirectoryAt(parentFd, temporary.c_str()));
  if (!fd.valid()) return std::unexpected(systemError("open", temporaryPath, errno));
  auto taken = bootstrap::lockedExclusive(fd.fd, temporaryPath, false);
  fd.locked = taken && *taken;
  struct stat held, linked;
  const bool ours = taken && *taken && ::fstat(fd.fd, &held) == 0 &&
                    ::fstatat(parentFd, temporary.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
                    held.st_ino == linked.st_ino && held.st_dev == linked.st_dev;
  if (!ours) {
    // A clear took it before the lock: it is gone, or goes with that clear.
    if (!taken) return std::unexpected(taken.error());
    return std::optional<scopedFd>();
  }
  if (const int err = bootstrap::renameNoReplace(temporaryPath, parentPath + "/" + name);
      err != 0) {
    (void)::unlinkat(parentFd, temporary.c_str(), AT_REMOVEDIR);
    if (err == EEXIST || err == ENOTEMPTY) return std::optional<scopedFd>();
    return std::unexpected(bootstrap::renameError(temporaryPath, parentPath + "/" + name, err));
  }
  return std::optional<scopedFd>(std::move(fd));
}

}  // namespace

Result<downloadPlace> lockedDownloadPlace(const std::string& dataDirectory,
                                          const std::string& version, const std::string& sha256) {
  scopedFd parent(::open(dataDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent.valid()) return std::unexpected(systemError("open", dataDirectory, errno));
  std::string path = dataDirectory;
  for (const std::string& name :
       {std::string(bootstrap::protocol::kUpdatesFolder), std::string(kDownloadsName)}) {
    path = bootstrap::joinPath({path, name});
    auto next = madeDirectoryAt(parent.fd, name, path);
    if (!next) return std::unexpected(next.error());
    parent = std::move(*next);
  }
  const std::string name = version + "-" + sha256;
  const std::string directory = path + "/" + name;
  // A clear that finds the directory unlocked removes it. A new one is therefore made
  // under a name of its own, locked there, and only then given its name; an existing one
  // is locked where it is (a clear that removed it first is noticed by `locked`).
  for (int tries = 0; tries < 3; ++tries) {
    auto made = lockedFresh(parent.fd, path, name);
    if (!made) return std::unexpected(made.error());
    if (*made) return downloadPlace{directory, std::move(**made)};
    struct stat info;
    if (::fstatat(parent.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      continue;  // a clear removed the one being made, or the one there
    auto existing = locked(directory);
    if (existing || existing.error().message != directory + " was removed meanwhile")
      return existing;
  }
  return failWith(directory + " was removed meanwhile");
}

Result<downloadPlace> lockedExistingPlace(const std::string& directory) {
  return locked(directory);
}

Result<std::optional<std::string>> readFileIn(const downloadPlace& place, std::string_view name,
                                              std::int64_t cap) {
  const std::string entry(name);
  return bootstrap::limitedAt(place.fd.fd, entry, place.directory + "/" + entry, cap);
}

Status writeFileIn(const downloadPlace& place, std::string_view name, std::string_view content) {
  const std::string entry(name);
  const std::string next = entry + ".next";
  const std::string nextPath = place.directory + "/" + next;
  // What a call killed half-way left there, or anything else another process put there.
  RETURN_IF_ERROR(removeFileIn(place, next));
  scopedFd fd(::openat(place.fd.fd, next.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(systemError("open", nextPath, errno));
  RETURN_IF_ERROR(bootstrap::writeAll(fd.fd, content, nextPath));
  if (const int err = bootstrap::flushToStorage(fd.fd); err != 0)
    return std::unexpected(systemError("fsync", nextPath, err));
  if (fd.reset() != 0) return std::unexpected(systemError("close", nextPath, errno));
  if (::renameat(place.fd.fd, next.c_str(), place.fd.fd, entry.c_str()) == 0) return {};
  // A directory in the file's place cannot be renamed over: it is removed, as anything
  // else in the download directory that is not the download's own would be.
  if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST)
    return std::unexpected(bootstrap::renameError(nextPath, place.directory + "/" + entry, errno));
  RETURN_IF_ERROR(removeFileIn(place, name));
  if (::renameat(place.fd.fd, next.c_str(), place.fd.fd, entry.c_str()) != 0)
    return std::unexpected(bootstrap::renameError(nextPath, place.directory + "/" + entry, errno));
  return {};
}

Status removeFileIn(const downloadPlace& place, std::string_view name) {
  const std::string entry(name);
  const std::string path = place.directory + "/" + entry;
  if (::unlinkat(place.fd.fd, entry.c_str(), 0) == 0 || errno == ENOENT) return {};
  // Whatever is in the download directory is the download's: a directory where a file
  // belongs goes too (unlink gives EISDIR on Linux, EPERM on macOS).
  if (errno == EISDIR || errno == EPERM)
    return bootstrap::removeDirectoryAt(place.fd.fd, entry, path,
                                        bootstrap::makeError(path + " is not a directory"));
  return std::unexpected(systemError("unlink", path, errno));
}

std::string completeRecordText(const completeDownload& record) {
  return record.version + "\n" + std::to_string(record.size) + "\n" + record.sha256 + "\n";
}

std::optional<completeDownload> parsedCompleteRecord(std::string_view text) {
  completeDownload record;
  std::string_view lines[3];
  for (std::string_view& line : lines) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  if (!text.empty()) return std::nullopt;
  record.version = lines[0];
  auto [next, ec] =
      std::from_chars(lines[1].data(), lines[1].data() + lines[1].size(), record.size);
  if (ec != std::errc() || next != lines[1].data() + lines[1].size()) return std::nullopt;
  record.sha256 = lines[2];
  return record;
}

clearedDownloads removeIdleDownloads(const std::string& dataDirectory, const keptDownloads& keep) {
  clearedDownloads report;
  const std::string downloads = bootstrap::joinPath({dataDirectory, kDownloadsFolder});
  scopedFd downloadsFd(::open(downloads.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!downloadsFd.valid()) return report;  // nothing was ever downloaded here
  for (const std::string& name : directoriesIn(downloadsFd.fd)) {
    if (name == keep.name) continue;
    const std::string version = name.substr(0, name.find('-'));
    if (!keep.newerThan.empty() && bootstrap::newer(version, keep.newerThan)) continue;
    scopedFd lock;
    if (!unlocked(downloadsFd.fd, name, lock)) {
      ++report.kept;
      continue;
    }
    const std::string path = downloads + "/" + name;
    auto removed = bootstrap::removeDirectoryAt(downloadsFd.fd, name, path,
                                                bootstrap::makeError(path + " is not a directory"));
    if (removed) {
      ++report.removed;
    } else if (!report.failure) {
      report.failure = removed.error();
    }
  }
  return report;
}

clearedDownloads clearEndedDownloads(const std::string& dataDirectory) {
  return removeIdleDownloads(dataDirectory, {});
}

}  // namespace client
