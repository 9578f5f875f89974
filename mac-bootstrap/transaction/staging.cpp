#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "build_config.h"
#include "primitives/bundle_properties.h"
#include "primitives/paths.h"
#include "primitives/platform.h"
#include "primitives/probes.h"
#include "primitives/tool_runner.h"
#include "transaction/bundles.h"
#include "transaction/control_files.h"
#include "transaction/run_state.h"
#include "verify/verified.h"

namespace bootstrap {

namespace {

using std::chrono::seconds;

constexpr std::uint64_t kRequiredFreeBytes = 1000000000;

std::string tool(std::string_view name) { return joinPath({kToolDir, name}); }

bool realDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

bool enoughFreeSpace(const std::string& directory) {
  auto info = fileSystemOf(directory);
  return info && info->availableBlocks * info->blockSize >= kRequiredFreeBytes;
}

}  // namespace

std::string ticketArgument(const std::string& id) { return "--holvirac-update-ticket=" + id; }
std::string rollbackArgument(const std::string& id) { return "--holvirac-update-rollback=" + id; }

Status stage(runState& state) {
  const job& fields = state.job.fields;
  const std::string& directory = state.job.directory;
  // A trailing "/" on App must not make its own bundle the parent of the siblings.
  state.app = cleanPath(fields.App);
  state.cancelMarker = joinPath({directory, "cancel"});

  progress(directory, fields.ID, "verifying");
  if (cancelRequested(directory)) return failWith("update canceled");

  auto installed = plist(state.app, "CFBundleShortVersionString");
  if (!installed) return std::unexpected(installed.error());
  state.installedVersion = *installed;

  auto update = verified(directory, state.installedVersion);
  if (!update) return std::unexpected(update.error());
  state.targetVersion = update->Version;

  state.cleanup.push([&state] { recoverPreparationFailure(state); });

  state.applicationParent = dirPart(state.app);
  state.stagingBundle = siblingPath(state.applicationParent, "staging", fields.ID);
  state.previousBundle = siblingPath(state.applicationParent, "previous", fields.ID);
  state.failedBundle = siblingPath(state.applicationParent, "failed", fields.ID);
  state.mountDirectory = joinPath({directory, "mount"});
  state.diskImage = joinPath({directory, "update.dmg"});
  state.imageBundle = joinPath({state.mountDirectory, std::string(kProductName) + ".app"});

  if (!absent(state.stagingBundle) || !absent(state.previousBundle) ||
      !absent(state.failedBundle)) {
    return failWith("staging already exists");
  }
  state.cleanup.push([&state] {
    (void)removeBundle(state.stagingBundle, state.applicationParent, state.job.fields.ID,
                       "staging");
  });

  if (!enoughFreeSpace(state.applicationParent)) {
    return failWith("not enough free space for safe update");
  }

  if (::mkdir(state.mountDirectory.c_str(), 0700) != 0) {
    return std::unexpected(systemError("mkdir", state.mountDirectory, errno));
  }
  progress(directory, fields.ID, "mounting");
  state.cleanup.push([&state] {
    (void)commandCancelable("", seconds(30), tool("hdiutil"), {"detach", state.mountDirectory});
  });

  auto attached = commandCancelable(
      state.cancelMarker, seconds(60), tool("hdiutil"),
      {"attach", "-nobrowse", "-readonly", "-mountpoint", state.mountDirectory, state.diskImage});
  if (!attached) return std::unexpected(attached.error());

  if (!realDirectory(state.imageBundle)) return failWith("update bundle missing");

  progress(directory, fields.ID, "copying");
  auto copied = commandCancelable(state.cancelMarker, seconds(120), tool("ditto"),
                                  {state.imageBundle, state.stagingBundle});
  if (!copied) return std::unexpected(copied.error());

  auto identifier = plist(state.stagingBundle, "CFBundleIdentifier");
  if (!identifier || *identifier != kBundleIdentifier) return failWith("update identity invalid");
  auto stagedVersion = plist(state.stagingBundle, "CFBundleShortVersionString");
  if (!stagedVersion || *stagedVersion != state.targetVersion) {
    return failWith("update version mismatch");
  }

  progress(directory, fields.ID, "checking");
  auto signature = commandCancelable(state.cancelMarker, seconds(120), tool("codesign"),
                                     {"--verify", "--deep", "--strict", state.stagingBundle});
  if (!signature) {
    return std::unexpected(wrapError("update resource signature invalid: ", signature.error()));
  }
  if (cancelRequested(directory)) return failWith("update canceled");

  progress(directory, fields.ID, "prepared");
  return writeMarker(directory, "prepared", state.targetVersion);
}

}  // namespace bootstrap
