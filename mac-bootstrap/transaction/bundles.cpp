#include "transaction/bundles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "build_config.h"
#include "primitives/paths.h"
#include "primitives/remove_tree.h"
#include "primitives/scoped_fd.h"

namespace bootstrap {

std::string siblingName(const std::string& kind, const std::string& id) {
  std::string name = ".";
  name += kProductName;
  name += '-';
  name += kind;
  name += '-';
  name += id;
  name += ".app";
  return name;
}

std::string siblingPath(const std::string& applicationParent, const std::string& kind,
                        const std::string& id) {
  return joinPath({applicationParent, siblingName(kind, id)});
}

Status removeBundle(const std::string& path, const std::string& applicationParent,
                    const std::string& id, const std::string& kind) {
  const std::string name = siblingName(kind, id);
  if (dirPart(path) != applicationParent || baseName(path) != name)
    return std::unexpected(makeError("cleanup escaped application parent"));

  // The guards are lexical; from here on the entry they approved, `name` in the
  // application parent, is the one examined and removed, whatever ".." in `path` would
  // resolve to.
  const std::string target = joinPath({applicationParent, name});
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(makeError("cleanup target invalid"));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(makeError("cleanup target invalid"));

  int fd;
  do {
    fd = ::open(applicationParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    return std::unexpected(systemError("open", applicationParent, err));
  }
  const ScopedFd parentFd(fd);
  return removeDirectoryAt(parentFd.fd, name, target, makeError("cleanup target invalid"));
}

}  // namespace bootstrap
