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
};

// Decodes job-file bytes with the JSON reading rules.
[[nodiscard]] Result<job> decodeJob(std::string_view bytes);

// Reads and validates the job file at `jobPath` and the installed application.
[[nodiscard]] Result<validatedJob> load(const std::string& jobPath);

}  // namespace bootstrap
