#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "primitives/platform.h"

#if defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstring>

namespace bootstrap {

static_assert(sizeof(fsid_t) == 8, "the file-system identifier is two 32-bit words");

Result<fileSystemInfo> fileSystemOf(const std::string& path) {
  struct statfs info;
  if (::statfs(path.c_str(), &info) != 0)
    return std::unexpected(systemError("statfs", path, errno));
  fileSystemInfo result;
  result.availableBlocks = static_cast<std::uint64_t>(info.f_bavail);
  // f_bsize is a 32-bit field on macOS and a long on Linux.
  result.blockSize = static_cast<std::uint64_t>(info.f_bsize);
  std::memcpy(result.id.data(), &info.f_fsid, result.id.size());
  return result;
}

bool sameFileSystem(const std::string& a, const std::string& b) {
  auto first = fileSystemOf(a);
  auto second = fileSystemOf(b);
  if (!first || !second || first->id != second->id) return false;
  // Linux gives some file systems (tmpfs, overlay mounts of one kind) equal or zero
  // identifiers; the device number tells their mounts apart.
  struct stat firstInfo, secondInfo;
  if (::stat(a.c_str(), &firstInfo) != 0 || ::stat(b.c_str(), &secondInfo) != 0) return false;
  return firstInfo.st_dev == secondInfo.st_dev;
}

int renameNoReplace(const std::string& from, const std::string& to) {
#if defined(__APPLE__)
  const int result = ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
#else
  const int result = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#endif
  return result == 0 ? 0 : errno;
}

int exchangeEntries(const std::string& a, const std::string& b) {
#if defined(__APPLE__)
  const int result = ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
#else
  const int result = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#endif
  return result == 0 ? 0 : errno;
}

bool exchangeRefused(int err) {
  // Linux answers a file system without the exchange with EINVAL, macOS with ENOTSUP; a
  // kernel or library without the call at all says ENOSYS.
  return err == EINVAL || err == ENOTSUP || err == ENOSYS;
}

int renameErrno(int err) { return err == EISDIR ? EEXIST : err; }

bool unlinkRefusedForDirectory(int err) {
#if defined(__APPLE__)
  return err == EPERM;
#else
  return err == EISDIR;
#endif
}

int flushToStorage(int fd) {
#if defined(__APPLE__)
  // fsync alone leaves the data in the drive's cache; F_FULLFSYNC asks the drive to write
  // it out. Some file systems (network, FAT) refuse it; fsync is the most they offer. Any
  // other failure is the flush's own.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  if (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY) return errno;
#endif
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void writebackStarted(int fd, std::int64_t offset, std::int64_t length) {
#if defined(__APPLE__)
  static_cast<void>(fd);
  static_cast<void>(offset);
  static_cast<void>(length);
#else
  static_cast<void>(::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE));
#endif
}

int blocksReserved(int fd, std::int64_t size) {
#if defined(__APPLE__)
  // Contiguous if the file system can, else anywhere; then the length covers them.
  fstore_t store{F_ALLOCATECONTIG | F_ALLOCATEALL, F_PEOFPOSMODE, 0, size, 0};
  if (::fcntl(fd, F_PREALLOCATE, &store) != 0) {
    store.fst_flags = F_ALLOCATEALL;
    if (::fcntl(fd, F_PREALLOCATE, &store) != 0) return errno;
  }
  return ::ftruncate(fd, size) == 0 ? 0 : errno;
#else
  // Returns the error rather than setting errno; retried on EINTR, which it may give on a
  // large file.
  int err;
  do err = ::posix_fallocate(fd, 0, size);
  while (err == EINTR);
  return err;
#endif
}

int makeCloexecPipe(int ends[2]) {
#if defined(__APPLE__)
  // No pipe2 here. The moment between pipe and fcntl is harmless because spawnProcess
  // passes no descriptor above 2 to any child.
  if (::pipe(ends) != 0) return errno;
  if (::fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0) {
    const int err = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return err;
  }
  return 0;
#else
  return ::pipe2(ends, O_CLOEXEC) == 0 ? 0 : errno;
#endif
}

}  // namespace bootstrap
