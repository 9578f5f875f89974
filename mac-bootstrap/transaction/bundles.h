// Sibling bundles beside the installed application and their guarded removal.
#pragma once

#include <string>

#include "primitives/error.h"

namespace bootstrap {

// ".Holvirac-KIND-ID.app".
[[nodiscard]] std::string siblingName(const std::string& kind, const std::string& id);

// APPLICATION_PARENT/.Holvirac-KIND-ID.app.
[[nodiscard]] std::string siblingPath(const std::string& applicationParent, const std::string& kind,
                                      const std::string& id);

// Removes the sibling bundle at `path` when its directory part is `applicationParent`
// and its name is the sibling name for `kind` and `id` ("cleanup escaped application
// parent" otherwise), and it is a real directory ("cleanup target invalid" otherwise).
// Nothing there is success. The removal never follows a symbolic link and never leaves
// the tree, even when entries are swapped for links while it runs.
[[nodiscard]] Status removeBundle(const std::string& path, const std::string& applicationParent,
                                  const std::string& id, const std::string& kind);

}  // namespace bootstrap
