// The identity of a directory entry: a rename keeps it, a replacement changes it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace bootstrap {

struct fileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  friend bool operator==(const fileIdentity&, const fileIdentity&) = default;
};

// Device and inode of `path` itself (a final symbolic link is not followed); nothing when
// it cannot be examined.
[[nodiscard]] std::optional<fileIdentity> identityOf(const std::string& path);

}  // namespace bootstrap
