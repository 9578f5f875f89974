// The few operations whose form differs between macOS and Linux.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "primitives/error.h"
#include "primitives/scoped_fd.h"

namespace bootstrap {

// What statfs tells about the file system holding a path, plus stat's device number.
struct fileSystemInfo {
  std::uint64_t availableBlocks = 0;  // f_bavail
  std::uint64_t blockSize = 0;        // f_bsize
  std::array<unsigned char, 8> id{};  // f_fsid as one 8-byte value
};

// statfs of the path; the error is "statfs PATH: REASON".
[[nodiscard]] Result<fileSystemInfo> fileSystemOf(const std::string& path);

// True when both paths lie on the same mounted file system: same statfs identifier and,
// where the platform's identifier cannot tell mounts apart, the same device number.
// False when either cannot be examined.
[[nodiscard]] bool sameFileSystem(const std::string& a, const std::string& b);

// Renames `from` to `to` in one step unless anything exists at `to`, an empty directory
// included. Returns 0, or the errno of the refusal ("file exists") or failure.
[[nodiscard]] int renameNoReplace(const std::string& from, const std::string& to);

// Exchanges the entries at `a` and `b` in one step (Linux: renameat2 with RENAME_EXCHANGE;
// macOS: renamex_np with RENAME_SWAP): each takes the other's name, and at no moment is
// either name empty. Both must exist on one file system. Returns 0, or the errno of the
// failure; exchangeRefused tells a file system that offers no exchange (HFS+, some network
// file systems) from any other failure.
[[nodiscard]] int exchangeEntries(const std::string& a, const std::string& b);
[[nodiscard]] bool exchangeRefused(int err);

// The errno of a failed rename() as the user is told it: a file that cannot replace a
// directory reads "file exists" on every platform.
[[nodiscard]] int renameErrno(int err);

// True when unlink of an entry failed because the entry is a directory (Linux says EISDIR,
// macOS EPERM).
[[nodiscard]] bool unlinkRefusedForDirectory(int err);

// Flushes what was written to `fd` down to stable storage, through the drive's own cache
// where the platform can ask for that (macOS: F_FULLFSYNC, and fsync where the file
// system refuses it). Returns 0 or the errno of the failure.
[[nodiscard]] int flushToStorage(int fd);

// Asks the system to start writing the bytes [offset, offset + length) of `fd` to storage
// now, without waiting for it, so that a later flush finds less left to write. A hint only:
// where the platform has no such call (macOS) or the call fails, nothing changes.
void writebackStarted(int fd, std::int64_t offset, std::int64_t length);

// Makes `fd` (an empty regular file) `size` bytes long with its storage allocated, so that
// writing those bytes later, through a mapping too, cannot find the disk full (Linux:
// posix_fallocate; macOS: F_PREALLOCATE, then ftruncate). Returns 0 or the errno of the
// failure: ENOSPC when the file system cannot hold them.
[[nodiscard]] int blocksReserved(int fd, std::int64_t size);

// The absolute path of the program this process runs, links resolved (Linux:
// /proc/self/exe; macOS: the loader's path, made real); the error names the failing call.
[[nodiscard]] Result<std::string> runningProgramPath();

// A shared mapping of the first `size` bytes of an open file, unmapped when it goes.
struct mappedFile {
  void* address = nullptr;
  std::size_t size = 0;

  mappedFile() = default;
  mappedFile(const mappedFile&) = delete;
  mappedFile& operator=(const mappedFile&) = delete;
  mappedFile(mappedFile&& other) noexcept;
  mappedFile& operator=(mappedFile&& other) noexcept;
  ~mappedFile();
};

// Maps `size` (> 0) bytes of `fd` read-only, or readable and writable, shared with the file
// (what is written through the mapping is the file's content). The error is
// "mmap PATH: REASON". The pages are read in sequence: the system may read ahead and drop
// them behind.
[[nodiscard]] Result<mappedFile> mappedReadOnly(int fd, std::int64_t size, const std::string& path);
[[nodiscard]] Result<mappedFile> mappedWritable(int fd, std::int64_t size, const std::string& path);

// Hands what was changed through a writable mapping to the file and starts writing it to
// storage, without waiting: the file's own flush (flushToStorage) waits for it, as for bytes
// written with write(). Returns 0 or the errno of the failure.
[[nodiscard]] int mappingWritten(const mappedFile& mapping);

// A pipe whose two ends are close-on-exec. Returns 0 or the errno of the failure; on
// failure no descriptor stays open.
[[nodiscard]] int makeCloexecPipe(int ends[2]);

// Asks that the pipe or FIFO `fd` hold at least `bytes` before a writer must wait, where
// the platform lets a process choose (Linux: F_SETPIPE_SZ, within the system's limit). A
// hint: elsewhere, or when refused, nothing changes.
void pipeCapacityAtLeast(int fd, int bytes);

// A descriptor of a spawnRequest that is the null device.
inline constexpr int kNullDevice = -2;

// How a child process is started.
struct spawnRequest {
  std::string program;                 // absolute path, executed directly
  std::vector<std::string> arguments;  // argument zero included
  std::string workingDirectory;        // empty: the bootstrap's own
  int stdinFd = -1;                    // -1 or kNullDevice: the null device
  int stdoutFd = -1;                   // -1: inherited; kNullDevice: the null device
  int stderrFd = -1;                   // -1: inherited; kNullDevice: the null device
  bool defaultSignals = false;         // every disposition at its default, nothing blocked
  std::int64_t descriptorLimit = -1;   // >= 0: the child's soft limit on open descriptors
};

// Starts the child with the bootstrap's environment, in the bootstrap's process group,
// with no descriptor other than 0, 1 and 2 inherited. On failure the error is
// "fork/exec PROGRAM: REASON" and no child exists.
[[nodiscard]] Result<pid_t> spawnProcess(const spawnRequest& request);

// A program started under a waiter: a process of our own that leads a new process group,
// starts the program in it and waits for it, so that the program's exit status reaches us
// whatever this process does with SIGCHLD.
struct waitedSpawn {
  pid_t waiter = -1;  // also the ID of the process group of the program and its descendants
  scopedFd ended;     // one endReport once the program has ended; end of file once the
                      // waiter has gone (and no fork of another thread holds the pipe)
  scopedFd hold;      // the waiter, and so the group's ID, stays until awaitWaiter
  scopedFd holdRead;  // our copy of hold's read end: a write to hold never raises SIGPIPE
};

// What the waiter sends once the program has ended.
struct endReport {
  int waitStatus = 0;  // as waitpid gives it
  int waitErrno = 0;   // nonzero: waitpid failed with this errno and waitStatus means nothing
};

// Starts the program as spawnProcess does, but under a waiter, with every signal
// disposition at its default and no signal blocked. The waiter ignores every signal it
// can, so that a signal the program sends to its own group does not end it. On failure the
// error is "fork/exec PROGRAM: REASON" and no process is left.
[[nodiscard]] Result<waitedSpawn> spawnWaited(const spawnRequest& request);

// Reaps `pid`, a child that has ended or is about to, without blocking in waitpid: with
// SIGCHLD ignored that would wait for every child of the process. Returns once the child is
// reaped or gone (reaped by the system, or by a handler of the process).
void reapEnding(pid_t pid);

// Lets the waiter go (a byte through `hold`), waits until it has gone and reaps it, without
// waiting for the end of any pipe. Whatever the program left in the group is the caller's
// to stop first.
void awaitWaiter(waitedSpawn& spawn);

// The highest number of descriptors a process may hold, bounded for use in loops.
[[nodiscard]] int descriptorLimit();

// Raises this process's soft limit on open descriptors toward its hard limit, to at most
// `most`; never lowers it. For a program of its own: a library leaves its host's limit alone.
// Returns the soft limit it replaced, for the programs this one launches on another's behalf
// (spawnRequest::descriptorLimit), or -1 when it changed nothing.
std::int64_t descriptorLimitRaised(int most);

// A watch on the end of a process that need not be a child of this one. It sees the exit
// whether or not the process's own parent has reaped it: an exited process that is still a
// zombie has ended. Linux: a process descriptor (pidfd_open); macOS: a kqueue with
// EVFILT_PROC and NOTE_EXIT. Where neither can be had (the descriptor table is full, an old
// kernel), the signal-0 probe stands in, which sees a zombie as running.
struct processEndWatch {
  pid_t pid = -1;
  scopedFd fd;         // the process descriptor or kqueue; invalid: the signal-0 probe
  bool ended = false;  // seen ended; stays so
};

// Starts watching `pid` (> 0). A process that has ended already is seen ended at once.
[[nodiscard]] processEndWatch watchProcessEnd(pid_t pid);

// True once the watched process has ended. Never waits.
[[nodiscard]] bool processHasEnded(processEndWatch& watch);

// The most descriptors that keepDescriptors moves.
inline constexpr int kMostKeptDescriptors = 8;

// Moves the `count` descriptors `fds` to 3, 4, ... in order (updating `fds`; the copies are
// not close-on-exec) and closes every other descriptor from 3 up, so that a long-lived
// forked process holds nothing of its parent's. False, with `fds` and every descriptor
// left as they were, when the copies cannot be made (the descriptor table is full, or
// `count` exceeds kMostKeptDescriptors). Async-signal-safe; `openMax` is
// descriptorLimit(), read before a fork.
[[nodiscard]] bool keepDescriptors(int* fds, int count, int openMax);

// Sets every signal that can be caught to `action` (SIG_DFL or SIG_IGN) and unblocks all,
// in a forked process. Async-signal-safe.
void setAllSignals(void (*action)(int));

// Writes all of `size` bytes, over interrupted calls and short counts; false on the first
// failure. Async-signal-safe.
[[nodiscard]] bool writeAllBytes(int fd, const void* data, std::size_t size);

}  // namespace bootstrap
