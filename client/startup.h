// What the application does when it starts: the kind of launch, readiness, the failure
// record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "primitives/error.h"

namespace client {

enum class launchKind { normal, ticket, rollback };

struct launch {
  launchKind kind = launchKind::normal;
  std::string id;  // for a ticket or rollback launch
};

// A ticket or rollback launch has exactly one argument after the program, the prefix
// followed by a lower-case UUID; anything else is a normal launch.
[[nodiscard]] launch classifyLaunch(const std::vector<std::string>& arguments);

// DATA/updates/mac/ID after checking that DATA is absolute and ID a lower-case UUID.
[[nodiscard]] bootstrap::Result<std::string> jobDirectoryOf(const std::string& dataDirectory,
                                                            const std::string& id);

// Refuses a running version that is not exactly the content of the job's "prepared".
[[nodiscard]] bootstrap::Status checkReadyVersion(const std::string& jobDirectory,
                                                  const std::string& runningVersion);

// Writes "ready" with exactly `version`, through a temporary and a rename.
[[nodiscard]] bootstrap::Status writeReady(const std::string& jobDirectory,
                                           const std::string& version);

struct failureRecord {
  bool present = false;
  bool unreadable = false;  // a record is there but is no valid one; nothing else is set
  std::string reason;
  std::string version;
  std::int64_t atMs = 0;  // "at", else the time the record was last written
};

// Reads DATA/updates/mac/failure.json; a missing record is `present` false, one whose
// content is not a failure record (empty, cut short, over 4096 bytes, not an object, a
// member of the wrong type) is `unreadable`. Errors are the failing system calls.
[[nodiscard]] bootstrap::Result<failureRecord> readFailure(const std::string& dataDirectory);

}  // namespace client
