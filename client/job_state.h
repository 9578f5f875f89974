// What the application reads and writes in a job directory while the bootstrap runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "primitives/error.h"

namespace client {

// The message of a run that ended with nothing recorded on a file system with no space left.
inline constexpr std::string_view kRunNotRecorded =
    "bootstrap ended unrecorded: no space left on device";

// One look at a job directory.
struct jobState {
  bool exists = false;
  std::string phase;                    // one of the five phase words, or ""
  std::optional<std::string> prepared;  // the target version
  bool accepted = false;
  bool failed = false;
  std::string error;  // the text of "error" when failed
  // The run record of the library's watcher: the bootstrap runs no more.
  bool ended = false;
  int exitStatus = -1;  // its exit status, or -1 when it did not exit or the end is unknown
  int exitSignal = 0;   // the signal that ended it, or 0
  std::string message;  // its line on standard error, from the run's log

  bool operator==(const jobState&) const = default;
};

// The whole content of a regular file of at most `cap` bytes, or nothing for anything
// else: missing, larger, a directory, a FIFO or a device, unreadable. Never blocks on a
// special file.
[[nodiscard]] std::optional<std::string> readRegular(const std::string& path, std::int64_t cap);

// Reads the job directory's state; a file that cannot be read as expected counts as not
// there. The run has ended when its end record is there, or when its log is there but no
// watcher holds the log's lock any more (the watcher was killed: how it ended is unknown).
[[nodiscard]] jobState readJobState(const std::string& jobDirectory);

// True once the bootstrap started for the job directory open as `jobFd` runs no more: the
// watcher recorded its end, or the run's log is there and neither the watcher nor the
// bootstrap holds its lock any longer (the watcher was killed, or could not write the
// record on a full disk). A job started by nothing else has no log, and so has not ended.
[[nodiscard]] bool runEnded(int jobFd);

// Looks every 50 ms until `changed` holds for the state read or `timeout` passes; the
// state last read, and whether it changed.
struct waited {
  jobState state;
  bool changed = false;
};
[[nodiscard]] waited waitJobState(const std::string& jobDirectory,
                                  const std::function<bool(const jobState&)>& changed,
                                  std::chrono::milliseconds timeout);

// The content of "prepared", or "update not prepared".
[[nodiscard]] bootstrap::Result<std::string> preparedVersion(const std::string& jobDirectory);

// Writes "commit" with exactly `version`, through a temporary and a rename.
[[nodiscard]] bootstrap::Status writeCommit(const std::string& jobDirectory,
                                            const std::string& version);

// Creates "cancel" unless something of that name is there already.
[[nodiscard]] bootstrap::Status requestCancel(const std::string& jobDirectory);

}  // namespace client
