// Recursive removal of a directory tree that never follows a symbolic link.
#pragma once

#include <string>

#include "primitives/error.h"

namespace bootstrap {

// Empties and removes the directory `name` of the open directory `parentFd`; `path`
// names it in messages. The walk holds directory descriptors and opens every level with
// O_NOFOLLOW, so an entry swapped for a link while it runs never leads it outside the
// tree; links are removed as links, and entries that vanish meanwhile count as removed.
// Nothing at `name` is success; a root that is not a real directory gives `notDirectory`.
[[nodiscard]] Status removeDirectoryAt(int parentFd, const std::string& name,
                                       const std::string& path, const Error& notDirectory);

// Opens the directory at `path` for reading, close-on-exec, retrying after EINTR. Returns
// -1 with errno set on failure.
[[nodiscard]] int openDirectory(const std::string& path);

// Opens the directory `name` in the open directory `dirFd` for reading, close-on-exec,
// without following a symbolic link, retrying after EINTR. Returns -1 with errno set on
// failure.
[[nodiscard]] int openDirectoryAt(int dirFd, const char* name);

// The same as removeDirectoryAt for the directory at `path`.
[[nodiscard]] Status removeTree(const std::string& path);

}  // namespace bootstrap
