// Recursive removal of a directory tree that never follows a symbolic link.
#pragma once

#include <string>

#include "primitives/error.h"

namespace bootstrap {

// Removes the entry at `path` and, when it is a real directory, everything below it.
// Symbolic links are removed as links; entries that vanish meanwhile count as removed.
// The walk holds directory descriptors, so an entry swapped for a link while it runs
// never leads it outside the tree.
[[nodiscard]] Status removeTree(const std::string& path);

}  // namespace bootstrap
