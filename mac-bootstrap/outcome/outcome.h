// Turning the transaction's outcome into what the application sees.
#pragma once

#include <string_view>

#include "intake/preflight.h"
#include "primitives/error.h"

namespace bootstrap {

// Writes `text` to standard error as it is, at once.
void writeStandardError(std::string_view text);

// After a failed run: "bootstrap failed: MESSAGE" on standard error and the file "error"
// in the job directory; status 1. After success: the job directory is removed when
// nothing is mounted at its "mount" subdirectory and it is DATA/updates/mac/ID; status 0.
[[nodiscard]] int finishRun(const validatedJob& job, const Status& outcome);

// The guards under which the job directory of a successful run may be removed.
[[nodiscard]] bool jobDirectoryRemovable(const validatedJob& job);

}  // namespace bootstrap
