/*
 * Verifies an update against the installed bundle and stages the new bundle beside it, writing the
 * progress phases verifying, mounting, copying, checking and prepared in that order. verifyUpdate
 * reads the installed version, checks the manifest against it and derives the sibling paths that
 * stageBundle then uses. stageBundle runs checkRoom, attachImage and copyAndCheck in order and
 * stops at the first error. The removal and detach actions are pushed onto the caller's stack and
 * capture job and paths by reference, so both must still live when that stack runs.
 */
#include "transaction/staging.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "build_config.h"
#include "primitives/bundle_properties.h"
#include "primitives/paths.h"
#include "primitives/platform.h"
#include "primitives/probes.h"
#include "primitives/protocol.h"
#include "primitives/tool_directory.h"
#include "primitives/tool_runner.h"
#include "transaction/control_files.h"
#include "verify/verified.h"

namespace bootstrap {

namespace {

using std::chrono::seconds;

// Free bytes the application parent must offer before staging starts: 10^9.
constexpr std::uint64_t kRequiredFreeBytes = 1000000000;

std::string tool(std::string_view name) { return toolPath(name); }

// lstat does not follow links, so a symbolic link to a directory yields false, as does a missing
// path.
bool realDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

// A failed file-system query counts as too little room; for example, 250000 available blocks of
// 4096 bytes give 1024000000 bytes, just enough.
bool enoughFreeSpace(const std::string& directory) {
  auto info = fileSystemOf(directory);
  return info && info->availableBlocks * info->blockSize >= kRequiredFreeBytes;
}

// No sibling of this job may exist yet, and the application parent needs room for a copy.
Status checkRoom(const validatedJob& job, const siblingPaths& paths, cleanupStack& cleanup) {
  // The removal is registered only after this check, so a bundle that existed before the run is
  // never removed by it.
  if (!absent(paths.staging) || !absent(paths.previous) || !absent(paths.failed))
    return failWith("staging already exists");
  // Pushed before the space check and the copy, so every later failure leaves the staging bundle
  // to be removed; the removal's own result is ignored.
  cleanup.push([&job, &paths] {
    (void)removeBundle(paths.staging, paths.applicationParent, job.fields.ID,
                       protocol::kStagingKind);
  });
  if (!enoughFreeSpace(paths.applicationParent))
    return failWith("not enough free space for safe update");
  return {};
}

// "mounting": attaches the image read-only at the mount directory.
Status attachImage(const validatedJob& job, const siblingPaths& paths, cleanupStack& cleanup) {
  // mkdir fails on an existing directory, so a leftover mount directory is never reused.
  if (::mkdir(paths.mountDirectory.c_str(), 0700) != 0)
    return std::unexpected(systemError("mkdir", paths.mountDirectory, errno));
  progress(job.directory, job.fields.ID, protocol::kPhaseMounting);
  // Registered before the attach runs, so a canceled or timed-out attach still gets a detach
  // attempt.
  cleanup.push([&paths] {
    (void)commandCancelable("", seconds(30), tool("hdiutil"), {"detach", paths.mountDirectory});
  });
  const std::string diskImage = joinPath({job.directory, protocol::kImageFile});
  auto attached = commandCancelable(
      joinPath({job.directory, protocol::kCancelMarker}), seconds(60), tool("hdiutil"),
      {"attach", "-nobrowse", "-readonly", "-mountpoint", paths.mountDirectory, diskImage});
  if (!attached) return std::unexpected(attached.error());
  // The mounted image must hold the bundle as a real directory, not a link to one.
  if (!realDirectory(paths.imageBundle)) return failWith("update bundle missing");
  return {};
}

// "copying" and "checking": copies the image's bundle into the staging bundle and checks
// the copy's identity, version and code signature.
Status copyAndCheck(const validatedJob& job, const verifiedUpdate& update) {
  const std::string cancelMarker = joinPath({job.directory, protocol::kCancelMarker});
  const std::string& staging = update.paths.staging;
  progress(job.directory, job.fields.ID, protocol::kPhaseCopying);
  auto copied = commandCancelable(cancelMarker, seconds(120), tool("ditto"),
                                  {update.paths.imageBundle, staging});
  if (!copied) return std::unexpected(copied.error());

  // A plutil that could not be run to an answer says why; only its answer judges the copy.
  auto identifier = plistAnswer(staging, "CFBundleIdentifier");
  if (!identifier) return std::unexpected(identifier.error());
  // Both checks read the copy rather than the image, so the bundle that will be swapped in is the
  // one judged.
  if (*identifier != kBundleIdentifier) return failWith("update identity invalid");
  auto stagedVersion = plistAnswer(staging, "CFBundleShortVersionString");
  if (!stagedVersion) return std::unexpected(stagedVersion.error());
  // The copy must carry exactly the version the verified manifest named.
  if (*stagedVersion != update.targetVersion) return failWith("update version mismatch");

  progress(job.directory, job.fields.ID, protocol::kPhaseChecking);
  auto signature = commandCancelable(cancelMarker, seconds(120), tool("codesign"),
                                     {"--verify", "--deep", "--strict", staging});
  if (!signature)
    return std::unexpected(wrapError("update resource signature invalid: ", signature.error()));
  return {};
}

}  // namespace

Result<verifiedUpdate> verifyUpdate(const validatedJob& job) {
  progress(job.directory, job.fields.ID, protocol::kPhaseVerifying);
  // Checked before anything is read, so a job canceled early does no work.
  if (cancelRequested(job.directory)) return failWith("update canceled");

  verifiedUpdate update;
  // A trailing "/" on App must not make its own bundle the parent of the siblings.
  update.app = cleanPath(job.fields.App);
  auto installed = plist(update.app, "CFBundleShortVersionString");
  if (!installed) return std::unexpected(installed.error());
  update.installedVersion = *installed;

  // The manifest is verified against the installed version, and the target version is taken only
  // from the verified result.
  auto verifiedManifest = verified(job.directory, update.installedVersion);
  if (!verifiedManifest) return std::unexpected(verifiedManifest.error());
  update.targetVersion = verifiedManifest->Version;
  update.paths = siblingPathsFor(update.app, job.directory, job.fields.ID);
  return update;
}

Status stageBundle(const validatedJob& job, const verifiedUpdate& update, cleanupStack& cleanup) {
  RETURN_IF_ERROR(checkRoom(job, update.paths, cleanup));
  RETURN_IF_ERROR(attachImage(job, update.paths, cleanup));
  RETURN_IF_ERROR(copyAndCheck(job, update));
  // A last cancel check after the long steps: once "prepared" is written the run goes on to the
  // hand-off.
  if (cancelRequested(job.directory)) return failWith("update canceled");
  progress(job.directory, job.fields.ID, protocol::kPhasePrepared);
  // The marker holds the target version, and its write result is the stage's outcome.
  return writeMarker(job.directory, protocol::kPreparedMarker, update.targetVersion);
}

}  // namespace bootstrap
