// The image rebuilt from a patch against the kept base, where that can be done: the patch
// fetched through the same engine as the image (fileFetched), within a quarter of what is
// left of the window, checked against the feed's digest, applied into a result file of its
// own, and the result checked against the signed digest before the download is recorded
// as complete.
#pragma once

#include "download/download.h"
#include "download/download_store.h"

namespace client {

// True when the image is now complete through the patch (`report.deltaUsed`); false when
// the full image must be fetched instead, with the reason in `report.deltaReason`. Fails
// only when the cancel flag stops it (downloadCanceled; a partial patch is kept for the
// next call). Never leaves bytes of an application in the partial image. A patch the apply
// refuses, or whose result is not the signed image, is removed; any other failure of the
// application (a full disk, say) keeps it. After a result that is not the signed image the
// base is hashed, and removed when it no longer matches its record.
[[nodiscard]] bootstrap::Result<bool> imageFromDelta(const downloadRequest& request,
                                                     const downloadPlace& place,
                                                     downloadReport& report);

}  // namespace client
