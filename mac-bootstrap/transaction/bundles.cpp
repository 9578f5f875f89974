/*
 * Derives the paths one job uses beside the installed bundle and in its job directory, and removes
 * a sibling bundle through three gates: a lexical check that the path is exactly the expected
 * sibling name in the application parent, an lstat of the rebuilt path that must show a real
 * directory, and a removal made by name relative to an opened descriptor of the parent.
 */
#include "transaction/bundles.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "build_config.h"
#include "primitives/paths.h"
#include "primitives/protocol.h"
#include "primitives/remove_tree.h"
#include "primitives/scoped_fd.h"

namespace bootstrap {

std::string siblingPath(const std::string& applicationParent, std::string_view kind,
                        const std::string& id) {
  return joinPath({applicationParent, protocol::siblingName(kind, id)});
}

siblingPaths siblingPathsFor(const std::string& app, const std::string& jobDirectory,
                             const std::string& id) {
  siblingPaths paths;
  // All three siblings live in the installed bundle's own directory, so moves between them and
  // `app` are renames within one directory.
  paths.applicationParent = dirPart(app);
  paths.staging = siblingPath(paths.applicationParent, protocol::kStagingKind, id);
  paths.previous = siblingPath(paths.applicationParent, protocol::kPreviousKind, id);
  paths.failed = siblingPath(paths.applicationParent, protocol::kFailedKind, id);
  paths.mountDirectory = joinPath({jobDirectory, protocol::kMountDirectory});
  paths.imageBundle = joinPath({paths.mountDirectory, std::string(kProductName) + ".app"});
  return paths;
}

Status removeBundle(const std::string& path, const std::string& applicationParent,
                    const std::string& id, std::string_view kind) {
  const std::string name = protocol::siblingName(kind, id);
  if (dirPart(path) != applicationParent || baseName(path) != name)
    return failWith("cleanup escaped application parent");

  // The guards are lexical; from here on the entry they approved, `name` in the
  // application parent, is the one examined and removed, whatever ".." in `path` would
  // resolve to.
  const std::string target = joinPath({applicationParent, name});
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return failWith("cleanup target invalid");
  }
  // lstat does not follow links, so a symbolic link to a directory is refused here as well.
  if (!S_ISDIR(st.st_mode)) return failWith("cleanup target invalid");

  const scopedFd parentFd(openDirectory(applicationParent));
  if (!parentFd.valid()) {
    const int err = errno;
    // A parent that vanished after the lstat counts as nothing there, the same as the ENOENT
    // above.
    if (err == ENOENT) return {};
    return std::unexpected(systemError("open", applicationParent, err));
  }
  return removeDirectoryAt(parentFd.fd, name, target, makeError("cleanup target invalid"));
}

}  // namespace bootstrap
