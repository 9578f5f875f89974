// The hand-off with the application, the swap, the readiness wait and the rollback.
#pragma once

#include <optional>

#include "intake/preflight.h"
#include "primitives/error.h"
#include "primitives/file_identity.h"
#include "transaction/staging.h"

namespace bootstrap {

// What the hand-off did to the installed bundle, for the recovery after a failed run.
struct swapProgress {
  bool attempted = false;         // the first rename of the swap was tried
  bool handedOff = false;         // the application committed and was seen gone
  bool rollbackLaunched = false;  // the old application was relaunched for the rollback
  // The staging bundle that the swap renamed to App: the only thing a rollback moves.
  std::optional<fileIdentity> swappedIn;
};

// From "prepared" on: waits for the application to commit and exit, swaps the bundles,
// launches the new version and waits for "ready", rolling back when it does not come up.
[[nodiscard]] Status handOff(const validatedJob& job, const verifiedUpdate& update,
                             swapProgress& swap);

// After a failed run that left the old application in place and relaunched nothing, once
// the application had handed off (or the swap was attempted): writes the preparation
// failure record and relaunches the old application with the rollback argument, so that
// an application that quit for the update always comes back.
void recoverPreparationFailure(const validatedJob& job, const verifiedUpdate& update,
                               const swapProgress& swap, const Status& outcome);

}  // namespace bootstrap
