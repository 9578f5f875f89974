// The staging pipeline: from "verifying" to the file "prepared".
#pragma once

#include <string>

#include "intake/preflight.h"
#include "primitives/cleanup.h"
#include "primitives/error.h"
#include "transaction/bundles.h"

namespace bootstrap {

// What the transaction knows once the update is verified.
struct verifiedUpdate {
  std::string app;  // the job's App without a trailing "/"
  std::string installedVersion;
  std::string targetVersion;
  siblingPaths paths;
};

// Writes "verifying", tests the cancel marker, reads the installed version and verifies
// the update against it.
[[nodiscard]] Result<verifiedUpdate> verifyUpdate(const validatedJob& job);

// Checks that no sibling of this job exists and that there is room, attaches the image,
// copies its bundle into the staging bundle, checks the copy and writes "prepared".
// Registers on `cleanup` the removal of the staging bundle and the detach of the image,
// each before the step that may leave it behind.
[[nodiscard]] Status stageBundle(const validatedJob& job, const verifiedUpdate& update,
                                 cleanupStack& cleanup);

}  // namespace bootstrap
