/*
 * Keeps and clears verified base images under DATA/updates/base, each named by a plain version,
 * with a text record of version, size and SHA-256 beside it. Every access goes through a directory
 * descriptor that baseFolder opens without following a link. Every entry name is built only from a
 * version that plainVersion accepts. baseKept and baseRemoved both act on the record before the
 * image, so an image never stands beside a record of other bytes. clearOtherBases lists the
 * folder, then asks which versions jobs still need, and removes the rest.
 */
#include "kept_base.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <set>
#include <vector>

#include "primitives/atomic_write.h"
#include "primitives/paths.h"
#include "primitives/platform.h"
#include "primitives/remove_tree.h"
#include "primitives/scoped_fd.h"
#include "update_in_progress.h"

namespace client {
namespace {

using bootstrap::failWith;
using bootstrap::Result;
using bootstrap::scopedFd;
using bootstrap::Status;
using bootstrap::systemError;

constexpr std::string_view kImageSuffix = ".dmg";
constexpr std::string_view kRecordSuffix = ".record";

// Accepts 1 to 32 characters of digits and dots that do not begin with a dot: "1.2.3" passes,
// while "." and ".." fail. No accepted version can hold a slash, so VERSION.dmg always names an
// entry inside the base folder.
bool plainVersion(std::string_view version) {
  return !version.empty() && version.size() <= 32 && version.front() != '.' &&
         version.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Opens DATA/updates/base, making the last level (0700) when `make`; never through a link.
Result<scopedFd> baseFolder(const std::string& dataDirectory, bool make) {
  // O_NOFOLLOW covers only the last component of the data directory. The two levels below are
  // opened by name relative to it, so a link placed at either level makes the open fail.
  scopedFd data(::open(dataDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!data.valid()) return std::unexpected(systemError("open", dataDirectory, errno));
  const std::string updatesPath = bootstrap::joinPath({dataDirectory, "updates"});
  // EEXIST is tolerated whatever stands at the name. At both levels, the openat that follows, with
  // O_DIRECTORY and O_NOFOLLOW, refuses a file or a link there.
  if (make && ::mkdirat(data.fd, "updates", 0700) != 0 && errno != EEXIST)
    return std::unexpected(systemError("mkdir", updatesPath, errno));
  scopedFd updates(::openat(data.fd, "updates", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!updates.valid()) return std::unexpected(systemError("open", updatesPath, errno));
  const std::string basePath = bootstrap::joinPath({dataDirectory, kBaseFolder});
  if (make && ::mkdirat(updates.fd, "base", 0700) != 0 && errno != EEXIST)
    return std::unexpected(systemError("mkdir", basePath, errno));
  scopedFd base(::openat(updates.fd, "base", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!base.valid()) return std::unexpected(systemError("open", basePath, errno));
  return base;
}

// Removes whatever is at `name`: a directory put where a base or its record belongs goes
// too (unlink gives EISDIR on Linux, EPERM on macOS), or it would stay and be found again
// by every later call.
Status removedAt(int folderFd, const std::string& name, const std::string& path) {
  // A missing entry counts as removed, so removing twice, or removing what was never kept,
  // succeeds.
  if (::unlinkat(folderFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR || errno == EPERM)
    return bootstrap::removeDirectoryAt(folderFd, name, path,
                                        bootstrap::makeError(path + " is not a directory"));
  return std::unexpected(systemError("unlink", path, errno));
}

// A copy where no hard link can be made (another file system, or one without links).
Status copiedAt(int fromFd, const std::string& name, const std::string& fromPath, int toFd,
                const std::string& toName, const std::string& toPath) {
  scopedFd in(::openat(fromFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(systemError("open", fromPath, errno));
  // O_EXCL means the copy never writes into an existing file. baseKept removes any stale .next
  // first, so a leftover from an interrupted call does not block the next one.
  scopedFd out(
      ::openat(toFd, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return std::unexpected(systemError("open", toPath, errno));
  // Copies in 1 MiB reads. A read interrupted by a signal is retried; any other read or write
  // error stops the copy and leaves the partial target for the caller's next removedAt.
  std::vector<char> buffer(std::size_t{1} << 20);
  while (true) {
    const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("read", fromPath, errno));
    if (n == 0) break;
    RETURN_IF_ERROR(bootstrap::writeAll(
        out.fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)), toPath));
  }
  // The bytes are flushed and the close is checked before the caller renames the copy into place,
  // so the published image has reached storage.
  if (const int err = bootstrap::flushToStorage(out.fd); err != 0)
    return std::unexpected(systemError("fsync", toPath, err));
  if (out.reset() != 0) return std::unexpected(systemError("close", toPath, errno));
  return {};
}

}  // namespace

// For version "1.4" and size 2048 the text is "1.4\n2048\n", then the 64 hex digits and a final
// newline; parsedBaseRecord reads exactly this shape back.
std::string baseRecordText(const baseRecord& record) {
  return record.version + "\n" + std::to_string(record.size) + "\n" + record.sha256 + "\n";
}

// Takes exactly three newline-ended lines and refuses anything after the third newline, so a
// record cut short or carrying an extra line yields nothing.
std::optional<baseRecord> parsedBaseRecord(std::string_view text) {
  std::string_view lines[3];
  for (std::string_view& line : lines) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  if (!text.empty() || !plainVersion(lines[0]) || lines[2].size() != 64 ||
      lines[2].find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::nullopt;
  baseRecord record{std::string(lines[0]), 0, std::string(lines[2])};
  // The size must fill the whole second line in decimal and be above zero: "2048" parses, while
  // "2048 " and "0" do not, and "-5" parses but fails the check.
  auto [next, ec] =
      std::from_chars(lines[1].data(), lines[1].data() + lines[1].size(), record.size);
  if (ec != std::errc() || next != lines[1].data() + lines[1].size() || record.size <= 0)
    return std::nullopt;
  return record;
}

std::string baseImagePath(const std::string& dataDirectory, const std::string& version) {
  // baseKept and baseRemoved check the version first, so they never reach this empty result.
  if (!plainVersion(version)) return {};
  return bootstrap::joinPath({dataDirectory, kBaseFolder, version + std::string(kImageSuffix)});
}

std::string baseRecordPath(const std::string& dataDirectory, const std::string& version) {
  if (!plainVersion(version)) return {};
  return bootstrap::joinPath({dataDirectory, kBaseFolder, version + std::string(kRecordSuffix)});
}

bool baseKeepingOff(const std::string& dataDirectory) {
  struct stat info;
  const std::string flag = bootstrap::joinPath({dataDirectory, kBaseOffFile});
  // lstat is used rather than stat, so any entry at that name turns keeping off, a dangling link
  // included.
  return ::lstat(flag.c_str(), &info) == 0;
}

Status baseKept(const std::string& dataDirectory, int fromFd, const std::string& name,
                const std::string& fromPath, const baseRecord& record) {
  // The version is checked before the folder is made, so a refused version creates nothing.
  if (!plainVersion(record.version)) return failWith("invalid version");
  auto folder = baseFolder(dataDirectory, true);
  if (!folder) return std::unexpected(folder.error());
  const std::string image = record.version + std::string(kImageSuffix);
  const std::string next = image + ".next";
  const std::string imagePath = baseImagePath(dataDirectory, record.version);
  const std::string nextPath = imagePath + ".next";
  // The record goes first, so that a base never stands beside the record of other bytes.
  RETURN_IF_ERROR(removedAt(folder->fd, record.version + std::string(kRecordSuffix),
                            baseRecordPath(dataDirectory, record.version)));
  // Clears a .next left by an earlier failed call, since copiedAt refuses an existing target.
  RETURN_IF_ERROR(removedAt(folder->fd, next, nextPath));
  // Any failure of the link, not only a cross-device one, falls back to copying the bytes.
  if (::linkat(fromFd, name.c_str(), folder->fd, next.c_str(), 0) != 0)
    RETURN_IF_ERROR(copiedAt(fromFd, name, fromPath, folder->fd, next, nextPath));
  // The rename replaces an older image of the same version in one step. If this step or the record
  // write fails, the folder holds an image with no record, never one with a stale record.
  if (::renameat(folder->fd, next.c_str(), folder->fd, image.c_str()) != 0)
    return std::unexpected(bootstrap::renameError(nextPath, imagePath, errno));
  return bootstrap::atomic(baseRecordPath(dataDirectory, record.version), baseRecordText(record));
}

Status baseRemoved(const std::string& dataDirectory, const std::string& version) {
  // A version that could not have been kept, or a base folder never made, leaves nothing to remove
  // and counts as success.
  if (!plainVersion(version)) return {};
  auto folder = baseFolder(dataDirectory, false);
  if (!folder) return {};
  // The record goes before the image, the same order baseKept keeps.
  RETURN_IF_ERROR(removedAt(folder->fd, version + std::string(kRecordSuffix),
                            baseRecordPath(dataDirectory, version)));
  return removedAt(folder->fd, version + std::string(kImageSuffix),
                   baseImagePath(dataDirectory, version));
}

clearedBases clearOtherBases(const std::string& dataDirectory,
                             const std::string& installedVersion) {
  clearedBases report;
  auto folder = baseFolder(dataDirectory, false);
  if (!folder) return report;  // no base was ever kept here
  const bool keepNone = baseKeepingOff(dataDirectory);
  // With keeping on, an unknown installed version leaves nothing to keep against, so nothing is
  // removed rather than every base.
  if (!keepNone && installedVersion.empty()) return report;
  std::vector<std::string> names;
  {
    // fdopendir takes over the descriptor it is given and closedir closes it. The stream therefore
    // gets a duplicate, and folder->fd stays open for the removals below; when fdopendir fails,
    // the duplicate is closed here.
    const int listed = ::dup(folder->fd);
    if (listed < 0) return report;
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(listed), ::closedir);
    if (!stream) {
      ::close(listed);
      return report;
    }
    while (const dirent* entry = ::readdir(stream.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.push_back(name);
    }
  }
  std::set<std::string> kept;
  if (!keepNone) {
    // If the versions at work cannot be told, the clear stops with nothing removed.
    auto atWork = versionsAtWork(dataDirectory);
    if (!atWork) return report;
    kept = std::move(*atWork);
    kept.insert(installedVersion);
  }
  // Only the exact VERSION.dmg and VERSION.record names of kept versions survive. A leftover
  // VERSION.dmg.next, or any other file, is removed even for a kept version.
  std::erase_if(names, [&](const std::string& name) {
    for (const std::string& version : kept) {
      if (name == version + std::string(kImageSuffix) ||
          name == version + std::string(kRecordSuffix))
        return true;
    }
    return false;
  });
  const std::string folderPath = bootstrap::joinPath({dataDirectory, kBaseFolder});
  // A failure does not stop the loop: every later name is still tried, the count covers successes
  // only, and only the first error is reported.
  for (const std::string& name : names) {
    if (auto removed = removedAt(folder->fd, name, folderPath + "/" + name); removed) {
      ++report.removed;
    } else if (!report.failure) {
      report.failure = removed.error();
    }
  }
  return report;
}

}  // namespace client
