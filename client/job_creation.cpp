/*
 * Checks a request for an update job and then builds the job in the jobs folder of the data
 * directory. checkJobRequest tests the paths, the three input files, the job file's size, the
 * application and its folder lock, and returns a checkedRequest with a fresh id and the job file's
 * text. createJob takes that result and builds the job under a hidden making name guarded by a
 * maker lock. It moves the inputs in, writes the job file, drops the lock and renames the
 * directory to its final name. Until that rename succeeds, registered clean-ups undo each step.
 */
#include "job_creation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "intake/preflight.h"
#include "primitives/atomic_write.h"
#include "primitives/cleanup.h"
#include "primitives/exclusive_rename.h"
#include "primitives/folder_lock.h"
#include "primitives/json.h"
#include "primitives/paths.h"
#include "primitives/protocol.h"
#include "primitives/remove_tree.h"
#include "primitives/scoped_fd.h"
#include "primitives/uuid.h"

namespace client {
namespace {

using bootstrap::Error;
using bootstrap::failWith;
using bootstrap::makeError;
using bootstrap::Result;
using bootstrap::Status;

namespace protocol = bootstrap::protocol;

using problem = std::unexpected<requestProblem>;

// The flag in requestProblem separates a refusal (false, from refused) from a failure (true, from
// failed), so callers can tell a bad request from a system error.
problem refused(Error error) { return problem(requestProblem{std::move(error), false}); }
problem failed(Error error) { return problem(requestProblem{std::move(error), true}); }

// Refused unless a regular file of `low` to `high` bytes; a stat that fails is a failure.
[[nodiscard]] std::expected<void, requestProblem> checkedInput(const std::string& path,
                                                               const std::string& what,
                                                               std::int64_t low, std::int64_t high,
                                                               const std::string& refusal) {
  // stat follows links, so a link to a regular file passes. With low equal to high, as for the
  // signature, only that exact size passes. The image's range of 0 to INT64_MAX means only its
  // type is tested.
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return failed(bootstrap::systemError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return refused(makeError(what + " is not a regular file"));
  if (info.st_size < low || info.st_size > high) return refused(makeError(refusal));
  return {};
}

// The arguments' own form, then the preflight's tests of the data directory.
[[nodiscard]] Status checkedPaths(const jobRequest& r) {
  const std::string& data = r.dataDirectory;
  if (!data.starts_with('/')) return failWith("invalid data directory");
  if (!bootstrap::validUtf8(data)) return failWith("data directory is not valid UTF-8");
  const std::string bundle = std::string(bootstrap::kProductName) + ".app";
  if (!r.app.starts_with('/') || bootstrap::baseName(r.app) != bundle)
    return failWith("invalid application path");
  if (!bootstrap::validUtf8(r.app)) return failWith("application path is not valid UTF-8");

  auto resolved = bootstrap::checkedDataDirectory(data);
  if (!resolved) return std::unexpected(resolved.error());
  // The job directory must resolve to itself too: no link on the way to the jobs folder.
  for (std::string_view below : {protocol::kUpdatesFolder, protocol::kJobsFolder}) {
    const std::string path = bootstrap::joinPath({data, below});
    struct stat info;
    // lstat does not follow links, so a link where a folder should be fails S_ISDIR and is
    // refused. A folder that does not exist yet passes, because createJob makes it.
    if (::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
      return failWith("invalid job directory");
  }
  return {};
}

// Refuses while a run holds the application folder's update lock; the probe holds it for
// an instant only.
[[nodiscard]] std::expected<void, requestProblem> folderFree(const std::string& app) {
  // If the probe itself errs, that is a failure; if the folder is busy, the request is refused.
  auto busy = bootstrap::applicationFolderBusy(bootstrap::applicationFolder(app));
  if (!busy) return failed(busy.error());
  if (*busy) return refused(makeError(bootstrap::folderLockHeld));
  return {};
}

// One input file on its way into the job directory.
struct move {
  std::string from;
  std::string to;
  // Set when the original still exists after the move. Rollback must then not rename it back, and
  // after success it is unlinked.
  bool copied = false;
};

// Renames `m.from` to `m.to`, or copies it when they lie on different file systems.
[[nodiscard]] Status moveIn(move& m) {
  // A plain rename is tried first. Only EXDEV (different file systems) falls through to a copy;
  // any other errno ends the move.
  if (::rename(m.from.c_str(), m.to.c_str()) == 0) return {};
  if (errno != EXDEV) return std::unexpected(bootstrap::renameError(m.from, m.to, errno));
  std::error_code error;
  std::filesystem::copy_file(m.from, m.to, error);
  if (error) {
    return std::unexpected(
        makeError("copy " + m.from + " " + m.to + ": " + bootstrap::errnoText(error.value())));
  }
  m.copied = true;
  return {};
}

[[nodiscard]] Status makeDirectory(const std::string& path, bool mayExist) {
  // Mode 0700 keeps the folders private. mayExist accepts EEXIST for the shared folders; the
  // making directory passes false, so a name collision fails.
  if (::mkdir(path.c_str(), 0700) == 0 || (mayExist && errno == EEXIST)) return {};
  return std::unexpected(bootstrap::systemError("mkdir", path, errno));
}

}  // namespace

Result<std::string> freshId() {
  const std::string source = "/dev/urandom";
  bootstrap::scopedFd random(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!random.valid()) return std::unexpected(bootstrap::systemError("open", source, errno));
  unsigned char bytes[16];
  std::size_t got = 0;
  // Loops over short reads and EINTR. A read that returns 0 is reported as EIO rather than looping
  // forever.
  while (got < sizeof bytes) {
    const ssize_t n = ::read(random.fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(bootstrap::systemError("read", source, n < 0 ? errno : EIO));
    got += static_cast<std::size_t>(n);
  }
  // Setting these bits makes the 16 random bytes a version 4 UUID.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 form of 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kDigits[bytes[i] >> 4];
    id += kDigits[bytes[i] & 0x0f];
  }
  return id;
}

std::expected<checkedRequest, requestProblem> checkJobRequest(const jobRequest& request) {
  // Every fault checkedPaths reports counts as a refusal, whatever its cause.
  if (auto paths = checkedPaths(request); !paths) return refused(paths.error());
  // The braced list is built before the loop, so all three files are checked. The first problem,
  // in manifest, signature, image order, is the one returned.
  for (const auto& input : {
           checkedInput(
               request.manifest, "manifest", 0, protocol::kManifestCap,
               "manifest larger than " + std::to_string(protocol::kManifestCap) + " bytes"),
           checkedInput(request.signature, "signature", protocol::kSignatureBytes,
                        protocol::kSignatureBytes,
                        "signature is not " + std::to_string(protocol::kSignatureBytes) + " bytes"),
           checkedInput(request.image, "image", 0, INT64_MAX, ""),
       }) {
    if (!input) return problem(input.error());
  }
  auto id = freshId();
  if (!id) return failed(id.error());
  // jobFile starts empty and is filled on the next line, after the id is known.
  checkedRequest checked{
      request, *id, bootstrap::joinPath({request.dataDirectory, protocol::kJobsFolder, *id}), ""};
  checked.jobFile = bootstrap::writeJsonObject({{"id", *id},
                                                {"app", request.app},
                                                {"data", request.dataDirectory},
                                                {"parent", std::int64_t{::getpid()}}});
  if (checked.jobFile.size() > static_cast<std::size_t>(protocol::kJobFileCap))
    return refused(
        makeError("job file larger than " + std::to_string(protocol::kJobFileCap) + " bytes"));
  if (auto place = bootstrap::checkedApplicationPlace(request.app); !place)
    return refused(place.error());
  // A plutil that could not be run says why, as a failure: the application may be ours.
  auto identifier = bootstrap::checkedIdentifier(request.app);
  // The result is nested: an outer error means the identifier could not be read (a failure); an
  // inner error means it is wrong (a refusal).
  if (!identifier) return failed(identifier.error());
  if (!*identifier) return refused(identifier->error());
  // Probed last, and only for an instant: a run may take the lock after this returns.
  if (auto free = folderFree(request.app); !free) return problem(free.error());
  return checked;
}

std::string makingName(const std::string& id) { return "." + id + std::string(kMakingSuffix); }

// The inverse of makingName: a leading dot and kMakingSuffix around a valid UUID.
bool isMakingName(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kMakingSuffix)) return false;
  name.remove_prefix(1);
  name.remove_suffix(kMakingSuffix.size());
  return bootstrap::uuidValid(std::string(name));
}

// Returns true only when a shared lock would block, that is, while a maker holds its exclusive
// lock. A missing lock file means no maker is at work, because createJob unlinks it before the
// final rename; any other flock error also gives false.
bool makerAtWork(int makingFd) {
  bootstrap::scopedFd lock(
      ::openat(makingFd, kMakerLock.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!lock.valid()) return false;
  if (::flock(lock.fd, LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  lock.locked = true;
  return false;
}

Result<createdJob> createJob(const checkedRequest& checked) {
  const jobRequest& r = checked.request;
  RETURN_IF_ERROR(
      makeDirectory(bootstrap::joinPath({r.dataDirectory, protocol::kUpdatesFolder}), true));
  RETURN_IF_ERROR(
      makeDirectory(bootstrap::joinPath({r.dataDirectory, protocol::kJobsFolder}), true));
  // Made under a name no clean-up or bootstrap takes for a job, and given the job's name
  // whole: no lock is needed to keep a half-made job from a clean-up, so none is held that a
  // fork of another thread could keep.
  const std::string making =
      bootstrap::joinPath({r.dataDirectory, protocol::kJobsFolder, makingName(checked.id)});
  const std::string in = making + "/";
  std::vector<move> moves = {{r.manifest, in + std::string(protocol::kManifestFile)},
                             {r.signature, in + std::string(protocol::kSignatureFile)},
                             {r.image, in + std::string(protocol::kImageFile)}};
  // mayExist is false, so a leftover directory with the same name fails the job instead of being
  // reused.
  RETURN_IF_ERROR(makeDirectory(making, false));

  bool done = false;
  bootstrap::cleanupStack cleanup;
  // Runs on every early return until done is set, removing the half-made directory together with
  // any copies in it.
  cleanup.push([&] {
    if (!done) (void)bootstrap::removeTree(making);
  });
  const std::string lockPath = in + std::string(kMakerLock);
  bootstrap::scopedFd makerLock(
      ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!makerLock.valid()) return std::unexpected(bootstrap::systemError("open", lockPath, errno));
  auto locked = bootstrap::lockedExclusive(makerLock.fd, lockPath, false);
  if (!locked) return std::unexpected(std::move(locked.error()));
  makerLock.locked = *locked;
  for (move& m : moves) {
    RETURN_IF_ERROR(moveIn(m));
    // Registered only after the move succeeds. It renames a moved file back to where it came from;
    // a copied file is left for removeTree, since its original never left.
    cleanup.push([&m, &done] {
      if (!done && !m.copied) (void)::rename(m.to.c_str(), m.from.c_str());
    });
  }
  // The job file is written while the maker lock is still held, so a half-written job is never
  // seen as finished.
  RETURN_IF_ERROR(bootstrap::atomic(in + std::string(protocol::kJobFile), checked.jobFile));
  // Unlinked before the rename, so the finished job holds no lock file. After this, makerAtWork on
  // this directory returns false.
  if (::unlink(lockPath.c_str()) != 0)
    return std::unexpected(bootstrap::systemError("unlink", lockPath, errno));
  RETURN_IF_ERROR(bootstrap::renameExclusive(making, checked.directory));
  done = true;
  // The copies are in place: only now do the originals go.
  for (const move& m : moves) {
    // The job already exists under its final name, so a failed unlink of an original is ignored.
    if (m.copied) (void)::unlink(m.from.c_str());
  }
  return createdJob{checked.id, checked.directory};
}

}  // namespace client
