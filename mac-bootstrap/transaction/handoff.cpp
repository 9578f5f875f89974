#include "transaction/handoff.h"

#include <chrono>
#include <csignal>
#include <thread>

#include "primitives/bundle_properties.h"
#include "primitives/exclusive_rename.h"
#include "primitives/file_identity.h"
#include "primitives/probes.h"
#include "primitives/protocol.h"
#include "transaction/bundles.h"
#include "transaction/control_files.h"
#include "transaction/launch.h"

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
Status awaitHandOff(const validatedJob& job, const std::string& targetVersion) {
  const std::string& directory = job.directory;
  const auto deadline = Clock::now() + kHandOffWindow;
  bool acceptedWritten = false;
  processEndWatch parent = watchedProcess(job.fields.Parent);
  for (;;) {
    if (cancelRequested(directory)) return failWith("update canceled");
    if (markerMatches(directory, protocol::kCommitMarker, targetVersion)) {
      if (!acceptedWritten)
        RETURN_IF_ERROR(writeMarker(directory, protocol::kAcceptedMarker, targetVersion));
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
  (void)launch(update.app, rollbackArgument(job.fields.ID));
}

// Renames the installed bundle to the previous one and the staging bundle into its place.
// When the second rename fails the old application is put back and relaunched.
Status swapBundles(const validatedJob& job, const verifiedUpdate& update, swapProgress& swap) {
  const siblingPaths& paths = update.paths;
  swap.attempted = true;
  RETURN_IF_ERROR(renameExclusive(update.app, paths.previous));
  const auto staged = identityOf(paths.staging);
  if (auto swapped = renameExclusive(paths.staging, update.app); !swapped) {
    (void)renameExclusive(paths.previous, update.app);
    launchRollback(job, update, swap);
    return std::unexpected(swapped.error());
  }
  swap.swappedIn = staged;
  return {};
}

// A rollback moves aside only the bundle this run put at `app`: should anything else lie
// there now (another run on a file system without flock, a person), it stays in place.
Status guardRollback(const verifiedUpdate& update, const swapProgress& swap) {
  if (swap.swappedIn && identityOf(update.app) == swap.swappedIn) return {};
  return std::unexpected(
      wrapError("rollback move failed: ",
                makeError(update.app + " is no longer the bundle that this update installed")));
}

// Puts the old application back after the new one failed to come up, and relaunches it.
Status rollBack(const validatedJob& job, const verifiedUpdate& update, swapProgress& swap,
                Error cause) {
  RETURN_IF_ERROR(guardRollback(update, swap));
  const siblingPaths& paths = update.paths;
  if (auto moved = renameExclusive(update.app, paths.failed); !moved) {
    return std::unexpected(wrapError("rollback move failed: ", moved.error()));
  }
  if (auto restored = renameExclusive(paths.previous, update.app); !restored) {
    (void)renameExclusive(paths.failed, update.app);
    return std::unexpected(wrapError("rollback restore failed: ", restored.error()));
  }
  (void)removeBundle(paths.failed, paths.applicationParent, job.fields.ID, protocol::kFailedKind);
  writeStartupFailure(job.fields.Data, update.targetVersion);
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

// Waits up to the readiness window for "ready" from the new application.
readiness awaitReadiness(const validatedJob& job, const std::string& targetVersion,
                         const startedProcess& started) {
  const auto deadline = Clock::now() + kReadinessWindow;
  while (Clock::now() < deadline) {
    // "ready" before the exit queue: a ready application that exits at once succeeded.
    if (markerMatches(job.directory, protocol::kReadyMarker, targetVersion))
      return readiness::Ready;
    if (takeExit(started)) return readiness::Exited;
    std::this_thread::sleep_for(kPollPause);
  }
  return readiness::Silent;
}

}  // namespace

Status handOff(const validatedJob& job, const verifiedUpdate& update, swapProgress& swap) {
  RETURN_IF_ERROR(awaitHandOff(job, update.targetVersion));
  RETURN_IF_ERROR(swapBundles(job, update, swap));

  auto started = launch(update.app, ticketArgument(job.fields.ID));
  if (!started) return rollBack(job, update, swap, started.error());
  switch (awaitReadiness(job, update.targetVersion, *started)) {
    case readiness::Ready: {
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
  if (outcome || !swap.attempted || swap.rollbackLaunched) return;
  auto version = plist(update.app, "CFBundleShortVersionString");
  if (!version || *version != update.installedVersion) return;
  writePreparationFailure(job.fields.Data, update.targetVersion);
  (void)launch(update.app, rollbackArgument(job.fields.ID));
}

}  // namespace bootstrap
