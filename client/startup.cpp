/*
 * Turns the launch arguments into a ticket or rollback job ID and locates that job's directory
 * under the data directory. It also checks that the running version is the one recorded as
 * prepared, and writes the ready marker with that version. readFailure reads the failure record
 * kept in the jobs folder. It tells an absent record, a damaged one and a failing system call
 * apart.
 */
#include "startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string_view>

#include "job_state.h"
#include "primitives/atomic_write.h"
#include "primitives/bounded_read.h"
#include "primitives/json.h"
#include "primitives/paths.h"
#include "primitives/protocol.h"
#include "primitives/uuid.h"

namespace client {
namespace {

using bootstrap::failWith;
using bootstrap::makeError;

namespace protocol = bootstrap::protocol;

// A failure record larger than this is read as damaged, not as an error.
constexpr std::int64_t kFailureCap = 4096;

// A known member of the wrong JSON type fails the decode. Unknown members are ignored, and a
// missing one keeps the record's default.
[[nodiscard]] bootstrap::Status decodeFailure(std::string_view bytes, failureRecord& record) {
  auto parsed = bootstrap::parseJson(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  auto members = bootstrap::decodeObject(*parsed);
  if (!members) return std::unexpected(members.error());
  for (const auto& [name, value] : *members) {
    switch (bootstrap::jsonKeyIndex(
        name, {protocol::kFailureAt, protocol::kFailureReason, protocol::kFailureVersion})) {
      case 0:
        RETURN_IF_ERROR(bootstrap::decodeInt64(value, record.atMs));
        break;
      case 1:
        RETURN_IF_ERROR(bootstrap::decodeString(value, record.reason));
        break;
      case 2:
        RETURN_IF_ERROR(bootstrap::decodeString(value, record.version));
        break;
      default:
        break;
    }
  }
  return {};
}

// Milliseconds since the epoch of the file's last write, converted from the file clock to the
// system clock; 0 when the time cannot be read.
std::int64_t writtenAtMs(const std::string& path) {
  std::error_code error;
  const auto written = std::filesystem::last_write_time(path, error);
  if (error) return 0;
  const auto system = std::chrono::file_clock::to_sys(written);
  return std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
}

}  // namespace

launch classifyLaunch(const std::vector<std::string>& arguments) {
  // Requires exactly one argument after the program name. Anything else, or a prefix not followed
  // by a valid UUID, gives a default-constructed launch.
  if (arguments.size() != 2) return {};
  const std::string& argument = arguments[1];
  for (auto [prefix, kind] : {std::pair{protocol::kTicketPrefix, launchKind::ticket},
                              std::pair{protocol::kRollbackPrefix, launchKind::rollback}}) {
    if (!argument.starts_with(prefix)) continue;
    const std::string id = argument.substr(prefix.size());
    if (bootstrap::uuidValid(id)) return {kind, id};
  }
  return {};
}

bootstrap::Result<std::string> jobDirectoryOf(const std::string& dataDirectory,
                                              const std::string& id) {
  // Refuses a relative data directory and a malformed ID before any path is built from them.
  if (!dataDirectory.starts_with('/')) return failWith("invalid data directory");
  if (!bootstrap::uuidValid(id)) return failWith("invalid job id");
  return bootstrap::joinPath({dataDirectory, protocol::kJobsFolder, id});
}

bootstrap::Status checkReadyVersion(const std::string& jobDirectory,
                                    const std::string& runningVersion) {
  auto prepared = preparedVersion(jobDirectory);
  if (!prepared) return std::unexpected(prepared.error());
  // The comparison is exact: a prepared "2.0" and a running "2.0.0" do not match.
  if (*prepared != runningVersion) {
    return failWith("running version " + runningVersion + " is not the prepared version " +
                    *prepared);
  }
  return {};
}

bootstrap::Status writeReady(const std::string& jobDirectory, const std::string& version) {
  return bootstrap::atomic(bootstrap::joinPath({jobDirectory, protocol::kReadyMarker}), version);
}

bootstrap::Result<failureRecord> readFailure(const std::string& dataDirectory) {
  if (!dataDirectory.starts_with('/')) return failWith("invalid data directory");
  const std::string path =
      bootstrap::joinPath({dataDirectory, protocol::kJobsFolder, protocol::kFailureRecord});
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    // No record at all is no failure: the result is a default record, not marked present.
    if (errno == ENOENT) return failureRecord{};
    return std::unexpected(bootstrap::systemError("stat", path, errno));
  }
  if (!S_ISREG(info.st_mode)) return failWith(path + " is not a regular file");
  // Damaged content (cut short by a power cut, emptied, written by something else) names
  // no version; only a failing system call is an error. Otherwise one bad record would
  // refuse every later answer and so every later update.
  auto bytes = bootstrap::limited(path, kFailureCap);
  // A file too large falls through as damaged, like content that does not decode; any other read
  // error is returned.
  if (!bytes && bytes.error().message != bootstrap::fileTooLarge)
    return std::unexpected(bytes.error());
  failureRecord record;
  if (!bytes || !decodeFailure(*bytes, record)) {
    failureRecord damaged;
    damaged.unreadable = true;
    return damaged;
  }
  record.present = true;
  // A record with no time, or a time of 0, takes the file's modification time instead, which stays
  // 0 if that cannot be read.
  if (record.atMs == 0) record.atMs = writtenAtMs(path);
  return record;
}

}  // namespace client
