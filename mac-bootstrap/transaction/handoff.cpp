#include "transaction/handoff.h"

#include <chrono>
#include <csignal>
#include <thread>

#include "primitives/bundle_properties.h"
#include "primitives/exclusive_rename.h"
#include "primitives/file_identity.h"
#include "primitives/platform.h"
#include "primitives/probes.h"
#include "primitives/protocol.h"
#include "transaction/bundles.h"
#include "transaction/control_files.h"
#include "transaction/launch.h"
#include "transaction/stop_points.h"

namespace bootstrap {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kHandOffWindow = seconds(45);
constexpr auto kReadinessWindow = seconds(60);
constexpr auto kPollPause = milliseconds(250);
constexpr auto kStopWait = seconds(5);

// The one test of whether the application that started the update has gone.
bool applicationQuit(const validatedJob& job) { return !alive(job.fields.Parent); }

// After a committed hand-off failed before the swap: the application goes now, if it has not
// gone yet. Waits for that within the hand-off window, so that the recovery relaunches the
// installed application only once it has quit, never beside it.
bool awaitQuit(const validatedJob& job, Clock::time_point deadline) {
  for (;;) {
    if (applicationQuit(job)) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollPause);
  }
}

// Waits for the application to commit and exit. Success means: swap now. `committed` tells
// whether a matching "commit" was seen, for the caller's handling of a failure.
Status awaitHandOff(const validatedJob& job, const std::string& targetVersion,
                    Clock::time_point deadline, bool& committed) {
  const std::string& directory = job.directory;
  bool acceptedWritten = false;
  processEndWatch parent = watchedProcess(job.fields.Parent);
  for (;;) {
    if (cancelRequested(directory)) return failWith("update canceled");
    if (markerMatches(directory, protocol::kCommitMarker, targetVersion)) {
      committed = true;
      stopPoint("handoff-commit-seen");
      if (!acceptedWritten) {
        if (auto written = writeMarker(directory, protocol::kAcceptedMarker, targetVersion);
            !written) {
          // A full disk: nothing moves, but the application has committed and quits.
          static_cast<void>(awaitQuit(job, deadline));
          return written;
        }
        stopPoint("handoff-accepted");
      }
      if (!alive(parent)) return {};
      acceptedWritten = true;
    }
    // Tested after the poll: a hand-off seen in the last poll still counts.
    if (Clock::now() > deadline) return failWith("application hand-off not confirmed");
    std::this_thread::sleep_for(kPollPause);
  }
}

void launchRollback(const validatedJob& job, const verifiedUpdate& update, swapProgress& swap) {
  swap.rollbackLaunched = true;
  (void)launch(update.app, rollbackArgument(job.fields.ID), job.launchDescriptorLimit);
}

// The swap where the file system offers no exchange (HFS+): the installed bundle to the
// previous one, then the staging bundle into its place. Between the two, nothing is at
// `app`. When the second rename fails the old application is put back and relaunched.
Status swapByRenames(const validatedJob& job, const verifiedUpdate& update, swapProgress& swap,
                     const std::optional<fileIdentity>& staged) {
  const siblingPaths& paths = update.paths;
  RETURN_IF_ERROR(renameExclusive(update.app, paths.previous));
  stopPoint("swap-renames-between");
  if (auto swapped = renameExclusive(paths.staging, update.app); !swapped) {
    (void)renameExclusive(paths.previous, update.app);
    launchRollback(job, update, swap);
    return std::unexpected(swapped.error());
  }
  swap.swappedIn = staged;
  return {};
}

// Puts the new application at `app` and the old one at the previous bundle, with `app`
// never empty: the staging bundle takes the previous bundle's name (the installed
// application untouched), then one exchange swaps it with `app`. A failed first step moves
// nothing; a failed exchange moves the new copy back to the staging bundle and relaunches the
// old application.
Status swapBundles(const validatedJob& job, const verifiedUpdate& update, swapProgress& swap) {
  const siblingPaths& paths = update.paths;
  swap.attempted = true;
  stopPoint("swap-start");
  const auto staged = identityOf(paths.staging);
  RETURN_IF_ERROR(renameExclusive(paths.staging, paths.previous));
  stopPoint("swap-between");
  const int err = exchangeEntries(paths.previous, update.app);
  if (err == 0) {
    swap.swappedIn = staged;
    return {};
  }
  const bool movedBack = renameExclusive(paths.previous, paths.staging).has_value();
  if (exchangeRefused(err) && movedBack) return swapByRenames(job, update, swap, staged);
  launchRollback(job, update, swap);
  return std::unexpected(renameError(paths.previous, update.app, err));
}

// A rollback moves aside only the bundle this run put at `app`: should anything else lie
// there now (another run on a file system without flock, a person), it stays in place.
Status guardRollback(const verifiedUpdate& update, const swapProgress& swap) {
  if (swap.swappedIn && identityOf(update.app) == swap.swappedIn) return {};
  return std::unexpected(
      wrapError("rollback move failed: ",
                makeError(update.app + " is no longer the bundle that this update installed")));
}

// The rollback's moves where the file system offers no exchange: `app` to the failed
// bundle, then the previous bundle to `app`, putting the new one back when that fails.
Status restoreByRenames(const verifiedUpdate& update) {
  const siblingPaths& paths = update.paths;
  if (auto moved = renameExclusive(update.app, paths.failed); !moved) {
    return std::unexpected(wrapError("rollback move failed: ", moved.error()));
  }
  stopPoint("rollback-renames-between");
  if (auto restored = renameExclusive(paths.previous, update.app); !restored) {
    (void)renameExclusive(paths.failed, update.app);
    return std::unexpected(wrapError("rollback restore failed: ", restored.error()));
  }
  return {};
}

// Puts the old application back at `app` with one exchange, `app` never empty, and the new
// one at the failed bundle's name, for the removal that follows.
Status restorePrevious(const validatedJob& job, const verifiedUpdate& update) {
  const siblingPaths& paths = update.paths;
  const int err = exchangeEntries(update.app, paths.previous);
  if (err != 0 && exchangeRefused(err)) return restoreByRenames(update);
  if (err != 0) {
    return std::unexpected(
        wrapError("rollback move failed: ", renameError(update.app, paths.previous, err)));
  }
  stopPoint("rollback-between");
  if (!renameExclusive(paths.previous, paths.failed)) {
    // The failed bundle's name is taken: the new copy goes from where it lies.
    (void)removeBundle(paths.previous, paths.applicationParent, job.fields.ID,
                       protocol::kPreviousKind);
  }
  return {};
}

// Puts the old application back after the new one failed to come up, and relaunches it.
// Should the old one not get back, the new one, still at `app`, is relaunched: the
// application quit for this update and comes back in any case. A bundle that someone else
// put at `app` is theirs to start.
Status rollBack(const validatedJob& job, const verifiedUpdate& update, swapProgress& swap,
                Error cause) {
  stopPoint("rollback-start");
  RETURN_IF_ERROR(guardRollback(update, swap));
  if (auto restored = restorePrevious(job, update); !restored) {
    launchRollback(job, update, swap);
    return restored;
  }
  stopPoint("rollback-done");
  const siblingPaths& paths = update.paths;
  (void)removeBundle(paths.failed, paths.applicationParent, job.fields.ID, protocol::kFailedKind);
  writeStartupFailure(job.fields.Data, update.targetVersion);
  stopPoint("rollback-recorded");
  launchRollback(job, update, swap);
  return std::unexpected(std::move(cause));
}

// SIGTERM, then SIGKILL, each followed by a bounded wait for the exit.
bool stopProcess(const startedProcess& process) {
  (void)signalProcess(process, SIGTERM);
  if (waitExit(process, kStopWait)) return true;
  (void)signalProcess(process, SIGKILL);
  return waitExit(process, kStopWait);
}

enum class readiness { Ready, Exited, Silent };

// Waits up to the readiness window for "ready" from the new application. The poll that
// finds the window over still looks, so a "ready" written during the last pause counts.
readiness awaitReadiness(const validatedJob& job, const std::string& targetVersion,
                         const startedProcess& started) {
  const auto deadline = Clock::now() + readinessWindow(kReadinessWindow);
  for (;;) {
    const bool over = Clock::now() >= deadline;
    // "ready" before the exit queue: a ready application that exits at once succeeded.
    if (markerMatches(job.directory, protocol::kReadyMarker, targetVersion))
      return readiness::Ready;
    if (takeExit(started)) return readiness::Exited;
    if (over) return readiness::Silent;
    stopPoint("readiness-pause");
    std::this_thread::sleep_for(kPollPause);
  }
}

}  // namespace

Status handOff(const validatedJob& job, const verifiedUpdate& update, swapProgress& swap) {
  bool committed = false;
  if (auto handedOff =
          awaitHandOff(job, update.targetVersion, Clock::now() + kHandOffWindow, committed);
      !handedOff) {
    // Every way out after the application committed and quit relaunches it (the recovery).
    swap.handedOff = committed && applicationQuit(job);
    return handedOff;
  }
  swap.handedOff = true;
  RETURN_IF_ERROR(swapBundles(job, update, swap));
  stopPoint("swap-done");

  auto started = launch(update.app, ticketArgument(job.fields.ID), job.launchDescriptorLimit);
  if (!started) return rollBack(job, update, swap, started.error());
  stopPoint("ticket-launched");
  switch (awaitReadiness(job, update.targetVersion, *started)) {
    case readiness::Ready: {
      stopPoint("ready-seen");
      const siblingPaths& paths = update.paths;
      (void)removeBundle(paths.previous, paths.applicationParent, job.fields.ID,
                         protocol::kPreviousKind);
      return {};
    }
    case readiness::Exited:
      return rollBack(job, update, swap, makeError("updated application exited before ready"));
    case readiness::Silent:
      break;
  }
  if (!stopProcess(*started))
    return failWith("updated process could not stop; original backup retained");
  return rollBack(job, update, swap, makeError("updated application did not become ready"));
}

void recoverPreparationFailure(const validatedJob& job, const verifiedUpdate& update,
                               const swapProgress& swap, const Status& outcome) {
  if (outcome || !(swap.attempted || swap.handedOff) || swap.rollbackLaunched) return;
  auto version = plist(update.app, "CFBundleShortVersionString");
  if (!version || *version != update.installedVersion) return;
  writePreparationFailure(job.fields.Data, update.targetVersion);
  (void)launch(update.app, rollbackArgument(job.fields.ID), job.launchDescriptorLimit);
}

}  // namespace bootstrap
