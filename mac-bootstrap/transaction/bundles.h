// Sibling bundles beside the installed application and their guarded removal.
#pragma once

#include <string>
#include <string_view>

#include "primitives/error.h"

namespace bootstrap {

// APPLICATION_PARENT/.Holvirac-KIND-ID.app.
[[nodiscard]] std::string siblingPath(const std::string& applicationParent, std::string_view kind,
                                      const std::string& id);

// The paths one job uses beside the installed application and in its job directory.
struct siblingPaths {
  std::string applicationParent;  // the directory holding the installed bundle
  std::string staging;            // APPLICATION_PARENT/.Holvirac-staging-ID.app
  std::string previous;           // APPLICATION_PARENT/.Holvirac-previous-ID.app
  std::string failed;             // APPLICATION_PARENT/.Holvirac-failed-ID.app
  std::string mountDirectory;     // JOBDIR/mount
  std::string imageBundle;        // JOBDIR/mount/Holvirac.app
};

// The sibling paths of the job `id` for the installed bundle `app` (no trailing "/").
[[nodiscard]] siblingPaths siblingPathsFor(const std::string& app, const std::string& jobDirectory,
                                           const std::string& id);

// Removes the sibling bundle at `path` when its directory part is `applicationParent`
// and its name is the sibling name for `kind` and `id` ("cleanup escaped application
// parent" otherwise), and it is a real directory ("cleanup target invalid" otherwise).
// Nothing there is success. The removal never follows a symbolic link and never leaves
// the tree, even when entries are swapped for links while it runs.
[[nodiscard]] Status removeBundle(const std::string& path, const std::string& applicationParent,
                                  const std::string& id, std::string_view kind);

}  // namespace bootstrap
