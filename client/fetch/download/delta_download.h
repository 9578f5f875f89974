// The image rebuilt from a patch against the kept base, where that can be done: the patch
// fetched through the same engine as the image (fileFetched), within a quarter of what is
// left of the window, checked against the feed's digest, applied into a result file of its
// own, and the result checked against the signed digest before the download is recorded
// as complete.
#pragma once

#include "download/download.h"
#include "download/download_store.h"

namespace client {

inline constexpr std::string_view kPatchPartialFile = "delta.partial";
inline constexpr std::string_view kPatchValidatorFile = "delta.validator";
// The image being rebuilt: a name of its own, never the full download's partial image, so
// that bytes of an application that did not finish are never taken for downloaded ones.
inline constexpr std::string_view kPatchResultFile = "delta.result";

// True when the image is now complete through the patch (`report.deltaUsed`); false when
// the full image must be fetched instead, with the reason in `report.deltaReason`. Fails
// only when the cancel flag stops it (downloadCanceled; a partial patch is kept for the
// next call). Never leaves bytes of an application in the partial image. A patch the apply
// refuses, or whose result is not the signed image, is removed; a base that yields another
// image than the signed one is removed too.
[[nodiscard]] bootstrap::Result<bool> imageFromDelta(const downloadRequest& request,
                                                     const downloadPlace& place,
                                                     downloadReport& report);

}  // namespace client
