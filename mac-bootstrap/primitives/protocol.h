// The facts of the job directory that the bootstrap and the application's library both
// rely on: names, caps, launch-argument prefixes, status phases and record members. Each
// side keeps its own logic; this header is the one statement of what they share.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace bootstrap::protocol {

// Below the data directory: the folder of everything the updater keeps, the folder in it
// that holds one directory per job, and the record of the last failed update beside those
// directories.
inline constexpr std::string_view kUpdatesFolder = "updates";
inline constexpr std::string_view kJobsFolder = "updates/mac";
static_assert(kJobsFolder.starts_with(kUpdatesFolder) && kJobsFolder[kUpdatesFolder.size()] == '/');
inline constexpr std::string_view kFailureRecord = "failure.json";

// The files of a job directory.
inline constexpr std::string_view kJobFile = "job.json";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kSignatureFile = "manifest.sig";
inline constexpr std::string_view kImageFile = "update.dmg";
inline constexpr std::string_view kStatusFile = "status.json";
inline constexpr std::string_view kPreparedMarker = "prepared";
inline constexpr std::string_view kCommitMarker = "commit";
inline constexpr std::string_view kAcceptedMarker = "accepted";
inline constexpr std::string_view kReadyMarker = "ready";
inline constexpr std::string_view kCancelMarker = "cancel";
inline constexpr std::string_view kErrorFile = "error";
inline constexpr std::string_view kMountDirectory = "mount";

// Caps on what each side reads.
inline constexpr std::int64_t kJobFileCap = 16384;
inline constexpr std::int64_t kManifestCap = 65536;
inline constexpr std::int64_t kMarkerCap = 128;
inline constexpr std::int64_t kSignatureCap = 128;

// A signature file holds exactly one Ed25519 signature.
inline constexpr std::int64_t kSignatureBytes = 64;

// The bundles a run puts beside the installed application, ".PRODUCT-KIND-ID.app": the
// copy being staged, the installed version moved aside by the swap, and a new version
// moved aside by a rollback.
inline constexpr std::string_view kStagingKind = "staging";
inline constexpr std::string_view kPreviousKind = "previous";
inline constexpr std::string_view kFailedKind = "failed";
inline constexpr std::array<std::string_view, 3> kSiblingKinds = {kStagingKind, kPreviousKind,
                                                                  kFailedKind};
[[nodiscard]] std::string siblingName(std::string_view kind, std::string_view id);

// The file beside the installed application, ".PRODUCT-update.lock", whose lock an update
// run holds: private to the account that made it (0600), so that no account that cannot
// write the application's folder can open it, let alone hold its lock. It is kept between
// runs; removing it would let a run lock a name that another has already replaced.
[[nodiscard]] std::string updateLockName();

// The beginnings of the bootstrap's one line on standard error when a run is refused in
// its preflight (nothing written) and when it fails (the rest of the line is in "error").
inline constexpr std::string_view kPreflightFailedLine = "bootstrap preflight failed: ";
inline constexpr std::string_view kFailedLine = "bootstrap failed: ";

// The one argument of a relaunch after the swap, followed by the job's ID.
inline constexpr std::string_view kTicketPrefix = "--holvirac-update-ticket=";
inline constexpr std::string_view kRollbackPrefix = "--holvirac-update-rollback=";

// The status record {"id":ID,"phase":PHASE,"sinceMs":MS} and its phases, in run order.
inline constexpr std::string_view kStatusId = "id";
inline constexpr std::string_view kStatusPhase = "phase";
inline constexpr std::string_view kStatusSince = "sinceMs";
inline constexpr std::array<std::string_view, 5> kPhases = {"verifying", "mounting", "copying",
                                                            "checking", "prepared"};
// Each phase by name, for the side that writes them.
inline constexpr std::string_view kPhaseVerifying = kPhases[0];
inline constexpr std::string_view kPhaseMounting = kPhases[1];
inline constexpr std::string_view kPhaseCopying = kPhases[2];
inline constexpr std::string_view kPhaseChecking = kPhases[3];
inline constexpr std::string_view kPhasePrepared = kPhases[4];

// The failure record {"at":MS,"reason":REASON,"version":V}; "at" only with the second reason.
inline constexpr std::string_view kFailureAt = "at";
inline constexpr std::string_view kFailureReason = "reason";
inline constexpr std::string_view kFailureVersion = "version";
inline constexpr std::string_view kStartupFailed = "startup_failed";
inline constexpr std::string_view kPreparationFailed = "preparation_failed";

}  // namespace bootstrap::protocol
