// What the update transaction forms and keeps between its stages.
#pragma once

#include <optional>
#include <string>

#include "intake/preflight.h"
#include "primitives/cleanup.h"
#include "primitives/error.h"
#include "primitives/file_identity.h"

namespace bootstrap {

struct runState {
  explicit runState(const validatedJob& validated) : job(validated) {}

  const validatedJob& job;
  std::string app;  // the job's App without a trailing "/"
  std::string cancelMarker;
  std::string installedVersion;
  std::string targetVersion;
  std::string applicationParent;
  std::string stagingBundle;
  std::string previousBundle;
  std::string failedBundle;
  std::string mountDirectory;
  std::string diskImage;
  std::string imageBundle;
  std::optional<Status> outcome;  // set before the clean-up actions run
  bool swapAttempted = false;
  bool rollbackLaunched = false;
  // The staging bundle that the swap renamed to `app`: the only thing a rollback moves.
  std::optional<fileIdentity> swappedIn;
  CleanupStack cleanup;
};

// From "verifying" to the file "prepared", registering the three clean-up actions.
[[nodiscard]] Status stage(runState& state);

// Hand-off, swap, readiness wait and rollback, after "prepared" was written.
[[nodiscard]] Status handOff(runState& state);

// The first clean-up action: relaunches the old application with the rollback argument
// after a swap that was attempted but left it in place.
void recoverPreparationFailure(runState& state);

// Ends a step of the transaction with a message of its own.
[[nodiscard]] inline Status failWith(std::string message) {
  return std::unexpected(makeError(std::move(message)));
}

// "--holvirac-update-ticket=ID" and "--holvirac-update-rollback=ID".
[[nodiscard]] std::string ticketArgument(const std::string& id);
[[nodiscard]] std::string rollbackArgument(const std::string& id);

}  // namespace bootstrap
