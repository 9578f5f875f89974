#include "primitives/exclusive_rename.h"

#include "primitives/platform.h"

namespace bootstrap {

Status renameExclusive(const std::string& from, const std::string& to) {
  // Plain rename() replaces an empty directory or a file at the destination.
  if (const int err = renameNoReplace(from, to); err != 0)
    return std::unexpected(renameError(from, to, err));
  return {};
}

}  // namespace bootstrap
