#include "primitives/exclusive_rename.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace bootstrap {

Status renameExclusive(const std::string& from, const std::string& to) {
  // Plain rename() replaces an empty directory or a file at the destination.
#if defined(__APPLE__)
  const int result = ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
#else
  const int result = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#endif
  if (result != 0) return std::unexpected(renameError(from, to, errno));
  return {};
}

}  // namespace bootstrap
