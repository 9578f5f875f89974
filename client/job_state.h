// What the application reads and writes in a job directory while the bootstrap runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "primitives/error.h"

namespace client {

// One look at a job directory.
struct jobState {
  bool exists = false;
  std::string phase;                    // one of the five phase words, or ""
  std::optional<std::string> prepared;  // the target version
  bool accepted = false;
  bool failed = false;
  std::string error;  // the text of "error" when failed

  bool operator==(const jobState&) const = default;
};

// The whole content of a regular file of at most `cap` bytes, or nothing for anything
// else: missing, larger, a directory, a FIFO or a device, unreadable. Never blocks on a
// special file.
[[nodiscard]] std::optional<std::string> readRegular(const std::string& path, std::int64_t cap);

// Reads the job directory's state; a file that cannot be read as expected counts as not
// there.
[[nodiscard]] jobState readJobState(const std::string& jobDirectory);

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
