// The download directory of one release and the files in it: the manifest and its
// signature, the partial image with the validator it was fetched under, the finished image
// and the record that says it was verified.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "primitives/error.h"
#include "primitives/protocol.h"
#include "primitives/scoped_fd.h"

namespace client {

// Below the data directory, beside the jobs folder, one directory per release:
// VERSION-SHA256.
inline constexpr std::string_view kDownloadsName = "downloads";
inline constexpr std::string_view kDownloadsFolder = "updates/downloads";
static_assert(kDownloadsFolder.starts_with(bootstrap::protocol::kUpdatesFolder) &&
              kDownloadsFolder.ends_with(kDownloadsName));
inline constexpr std::string_view kPartialFile = "update.dmg.partial";
inline constexpr std::string_view kValidatorFile = "validator";
// The running digest of the partial image's first bytes, left by a call that stopped.
inline constexpr std::string_view kPartialDigestFile = "partial.sha256-state";
// The patch, its validator and the running digest of its first bytes, as for the image.
inline constexpr std::string_view kPatchPartialFile = "delta.partial";
inline constexpr std::string_view kPatchValidatorFile = "delta.validator";
inline constexpr std::string_view kPatchDigestFile = "delta.sha256-state";
// The image being rebuilt from the patch: a name of its own, never the full download's
// partial image, so that bytes of an application that did not finish are never taken for
// downloaded ones.
inline constexpr std::string_view kPatchResultFile = "delta.result";
inline constexpr std::string_view kCompleteRecord = "complete";
// A download directory being made, before it is locked and given its name.
inline constexpr std::string_view kMakingPrefix = ".making-";

// Message of a download directory that another download holds.
inline constexpr const char* downloadLockHeld = "another download of this update is in progress";

// A download directory, open (never through a link) and locked for as long as `fd` lives.
struct downloadPlace {
  std::string directory;
  bootstrap::scopedFd fd;
};

// Makes DATA/updates/downloads/VERSION-SHA256 as needed, each new level private to the user
// (0700), opens and locks it. A new directory is locked before it has its name, so that no
// clear ever finds it unlocked. Fails with downloadLockHeld when another download holds it.
// The caller has checked its arguments: an absolute data directory, a MAJOR.MINOR.PATCH
// version and a hexadecimal digest, so that the name stays one level below downloads.
[[nodiscard]] bootstrap::Result<downloadPlace> lockedDownloadPlace(const std::string& dataDirectory,
                                                                   const std::string& version,
                                                                   const std::string& sha256);

// Opens and locks an existing download directory.
[[nodiscard]] bootstrap::Result<downloadPlace> lockedExistingPlace(const std::string& directory);

// The whole of the regular file `name` in the directory, nothing when it does not exist;
// more than `cap` bytes give "file too large". Never follows a link.
[[nodiscard]] bootstrap::Result<std::optional<std::string>> readFileIn(const downloadPlace& place,
                                                                       std::string_view name,
                                                                       std::int64_t cap);

// Replaces the file `name` in the directory with `content`, flushed, through NAME.next.
[[nodiscard]] bootstrap::Status writeFileIn(const downloadPlace& place, std::string_view name,
                                            std::string_view content);

// Removes the file `name` (or a directory put there in its place); one that is not there
// counts as removed.
[[nodiscard]] bootstrap::Status removeFileIn(const downloadPlace& place, std::string_view name);

// What the record of a complete download holds: the verified image's facts.
struct completeDownload {
  std::string version;
  std::int64_t size = 0;
  std::string sha256;
};

[[nodiscard]] std::string completeRecordText(const completeDownload& record);
[[nodiscard]] std::optional<completeDownload> parsedCompleteRecord(std::string_view text);

struct clearedDownloads {
  int removed = 0;
  int kept = 0;                             // held by a download that is running
  std::optional<bootstrap::Error> failure;  // the first removal that failed
};

// Which idle downloads a removal keeps: the directory named `name`, and, when `newerThan`
// is a version, those of releases newer than it (a download still to be installed).
struct keptDownloads {
  std::string name;
  std::string newerThan;
};

// Removes every directory in DATA/updates/downloads that no download holds locked, but
// those `keep` names. A removal that fails does not stop the others.
[[nodiscard]] clearedDownloads removeIdleDownloads(const std::string& dataDirectory,
                                                   const keptDownloads& keep);

// Removes every directory in DATA/updates/downloads that no download holds locked.
[[nodiscard]] clearedDownloads clearEndedDownloads(const std::string& dataDirectory);

}  // namespace client
