/*
 * Ends a run: finishRun reports a failed outcome on standard error and saves its message as the
 * job directory's error file. A successful outcome removes the job directory only when
 * jobDirectoryRemovable allows it.
 */
#include "outcome/outcome.h"

#include <cstdio>
#include <string>

#include "primitives/atomic_write.h"
#include "primitives/paths.h"
#include "primitives/platform.h"
#include "primitives/protocol.h"
#include "primitives/remove_tree.h"

namespace bootstrap {

void writeStandardError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool jobDirectoryRemovable(const validatedJob& job) {
  // While the image is attached at "mount" the two lie on different file systems.
  if (!sameFileSystem(joinPath({job.directory, protocol::kMountDirectory}), job.directory))
    return false;
  // Both the parent path and the base name must match, compared as text. A job naming its
  // directory elsewhere, such as DATA/other/ID, never has that directory deleted.
  return dirPart(job.directory) == joinPath({job.fields.Data, protocol::kJobsFolder}) &&
         baseName(job.directory) == job.fields.ID;
}

int finishRun(const validatedJob& job, const Status& outcome) {
  if (!outcome) {
    const std::string& message = outcome.error().message;
    writeStandardError(std::string(protocol::kFailedLine) + message + "\n");
    (void)atomic(joinPath({job.directory, protocol::kErrorFile}), message);
    return 1;
  }
  // A failed removal is ignored: the run still succeeded and returns 0.
  if (jobDirectoryRemovable(job)) (void)removeTree(job.directory);
  return 0;
}

}  // namespace bootstrap
