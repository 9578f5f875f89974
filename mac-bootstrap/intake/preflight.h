// The job file and the preflight of the job and the installed application.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "primitives/error.h"

namespace bootstrap {

struct job {
  std::string ID;
  std::string App;
  std::string Data;
  std::int64_t Parent = 0;
};

// The job as read, plus the job directory DATA/updates/mac/ID.
struct validatedJob {
  job fields;
  std::string directory;
  // The soft limit on open descriptors that the applications the run launches get: their
  // starter's, not the one the bootstrap raised for itself; -1: the bootstrap's own.
  std::int64_t launchDescriptorLimit = -1;
};

// Decodes job-file bytes with the JSON reading rules.
[[nodiscard]] Result<job> decodeJob(std::string_view bytes);

// Reads and validates the job file at `jobPath` and the installed application.
[[nodiscard]] Result<validatedJob> load(const std::string& jobPath);

// The tests of `load` that need no job file, each with the preflight's own message; the
// application's library makes them too before it writes a job.

// The data directory with every link resolved; "invalid data directory" unless that is
// exactly its cleaned form.
[[nodiscard]] Result<std::string> checkedDataDirectory(const std::string& data);

// The installed application at `app`: where it lies, that it is a real directory
// (checkedApplicationPlace), and its bundle identifier (checkedIdentifier). A plutil that
// could not be run to an answer fails with the runner's error, which says why.
[[nodiscard]] Status checkedApplication(const std::string& app);

// Where the installed application lies and that it is a real directory: "install Holvirac in
// Applications first", "invalid installed application".
[[nodiscard]] Status checkedApplicationPlace(const std::string& app);

// The installed application's bundle identifier, read with plutil: the inner status refuses
// with "unexpected installed application" (another identifier, or plutil answered that there
// is none); the outer error is the runner's when plutil could not be run to an answer.
[[nodiscard]] Result<Status> checkedIdentifier(const std::string& app);

// The folder whose lock allows one run at a time for the application at `app`: the one
// that holds it, a trailing "/" aside.
[[nodiscard]] std::string applicationFolder(const std::string& app);

}  // namespace bootstrap
