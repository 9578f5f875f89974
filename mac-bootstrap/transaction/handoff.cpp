#include <chrono>
#include <csignal>
#include <thread>

#include "primitives/bundle_properties.h"
#include "primitives/exclusive_rename.h"
#include "primitives/probes.h"
#include "transaction/bundles.h"
#include "transaction/control_files.h"
#include "transaction/launch.h"
#include "transaction/run_state.h"

namespace bootstrap {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kHandOffWindow = seconds(45);
constexpr auto kReadinessWindow = seconds(60);
constexpr auto kPollPause = milliseconds(250);
constexpr auto kStopWait = seconds(5);

// Waits for the application to commit and exit. Success means: swap now.
Status awaitHandOff(runState& state) {
  const std::string& directory = state.job.directory;
  const auto deadline = Clock::now() + kHandOffWindow;
  bool acceptedWritten = false;
  for (;;) {
    if (cancelRequested(directory)) return failWith("update canceled");
    if (markerMatches(directory, "commit", state.targetVersion)) {
      if (!acceptedWritten)
        RETURN_IF_ERROR(writeMarker(directory, "accepted", state.targetVersion));
      if (!alive(state.job.fields.Parent)) return {};
      acceptedWritten = true;
    }
    // Tested after the poll: a hand-off seen in the last poll still counts.
    if (Clock::now() > deadline) return failWith("application hand-off not confirmed");
    std::this_thread::sleep_for(kPollPause);
  }
}

// A rollback moves aside only the bundle this run put at `app`: should anything else lie
// there now (another run on a file system without flock, a person), it stays in place.
Status guardRollback(const runState& state) {
  if (state.swappedIn && identityOf(state.app) == state.swappedIn) return {};
  return std::unexpected(
      wrapError("rollback move failed: ",
                makeError(state.app + " is no longer the bundle that this update installed")));
}

// Puts the old application back after the new one failed to come up, and relaunches it.
Status rollBack(runState& state, Error cause) {
  RETURN_IF_ERROR(guardRollback(state));
  if (auto moved = renameExclusive(state.app, state.failedBundle); !moved) {
    return std::unexpected(wrapError("rollback move failed: ", moved.error()));
  }
  if (auto restored = renameExclusive(state.previousBundle, state.app); !restored) {
    (void)renameExclusive(state.failedBundle, state.app);
    return std::unexpected(wrapError("rollback restore failed: ", restored.error()));
  }
  (void)removeBundle(state.failedBundle, state.applicationParent, state.job.fields.ID, "failed");
  writeStartupFailure(state.job.fields.Data, state.targetVersion);
  state.rollbackLaunched = true;
  (void)launch(state.app, rollbackArgument(state.job.fields.ID));
  return std::unexpected(std::move(cause));
}

// SIGTERM, then SIGKILL, each followed by a bounded wait for the exit.
bool stopProcess(const startedProcess& process) {
  (void)signalProcess(process, SIGTERM);
  if (waitExit(process, kStopWait)) return true;
  (void)signalProcess(process, SIGKILL);
  return waitExit(process, kStopWait);
}

}  // namespace

Status handOff(runState& state) {
  RETURN_IF_ERROR(awaitHandOff(state));

  state.swapAttempted = true;
  RETURN_IF_ERROR(renameExclusive(state.app, state.previousBundle));
  const auto staged = identityOf(state.stagingBundle);
  if (auto swapped = renameExclusive(state.stagingBundle, state.app); !swapped) {
    (void)renameExclusive(state.previousBundle, state.app);
    state.rollbackLaunched = true;
    (void)launch(state.app, rollbackArgument(state.job.fields.ID));
    return std::unexpected(swapped.error());
  }
  state.swappedIn = staged;

  auto started = launch(state.app, ticketArgument(state.job.fields.ID));
  if (!started) return rollBack(state, started.error());

  const auto deadline = Clock::now() + kReadinessWindow;
  for (;;) {
    if (Clock::now() >= deadline) break;
    // "ready" before the exit queue: a ready application that exits at once succeeded.
    if (markerMatches(state.job.directory, "ready", state.targetVersion)) {
      (void)removeBundle(state.previousBundle, state.applicationParent, state.job.fields.ID,
                         "previous");
      return {};
    }
    if (takeExit(*started))
      return rollBack(state, makeError("updated application exited before ready"));
    std::this_thread::sleep_for(kPollPause);
  }
  if (!stopProcess(*started))
    return failWith("updated process could not stop; original backup retained");
  return rollBack(state, makeError("updated application did not become ready"));
}

void recoverPreparationFailure(runState& state) {
  if (!state.outcome || *state.outcome) return;
  if (!state.swapAttempted || state.rollbackLaunched) return;
  auto version = plist(state.app, "CFBundleShortVersionString");
  if (!version || *version != state.installedVersion) return;
  writePreparationFailure(state.job.fields.Data, state.targetVersion);
  state.rollbackLaunched = true;
  (void)launch(state.app, rollbackArgument(state.job.fields.ID));
}

}  // namespace bootstrap
