#include "transaction/bundles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "build_config.h"
#include "primitives/paths.h"
#include "primitives/scoped_fd.h"

namespace bootstrap {
namespace {

// Directory streams held open at once while descending; deeper ancestors are closed and
// reopened through ".." (checked by device and inode) when the walk climbs back to them.
constexpr std::size_t kOpenStreamCap = 32;

struct DirCloser {
  void operator()(DIR* stream) const { ::closedir(stream); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// One directory on the way down from the bundle to the entry being removed.
struct frame {
  std::string name;  // the name in its parent directory
  dev_t device = 0;
  ino_t inode = 0;
  DirStream stream;  // empty while closed to stay within kOpenStreamCap
};

// Opens the directory `name` in `dirFd` without following a symbolic link. On failure
// returns -1 with errno set.
int openDirectoryAt(int dirFd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Turns an open directory descriptor into a frame; the descriptor is owned either way.
Result<frame> makeFrame(ScopedFd fd, std::string name, const std::string& path) {
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(systemError("stat", path, errno));
  DIR* stream = ::fdopendir(fd.fd);
  if (stream == nullptr) return std::unexpected(systemError("open", path, errno));
  fd.fd = -1;  // now owned by the stream
  return frame{std::move(name), st.st_dev, st.st_ino, DirStream(stream)};
}

// The path of frames[0..depth) as shown in messages; frames[0] is the bundle at `root`.
std::string framePath(const std::string& root, const std::vector<frame>& frames,
                      std::size_t depth) {
  std::string path = root;
  for (std::size_t i = 1; i < depth; ++i) {
    path += '/';
    path += frames[i].name;
  }
  return path;
}

std::string entryPath(const std::string& root, const std::vector<frame>& frames,
                      std::string_view name) {
  std::string path = framePath(root, frames, frames.size());
  path += '/';
  path += name;
  return path;
}

// Reopens the stream of the new top frame from the child it was left through. Only the
// very directory recorded on the way down is accepted, so a tree rearranged meanwhile
// cannot lead the walk outside it.
Status reopenParent(const std::string& root, std::vector<frame>& frames, DIR* child) {
  frame& parent = frames.back();
  const std::string path = framePath(root, frames, frames.size());
  ScopedFd fd(openDirectoryAt(::dirfd(child), ".."));
  if (!fd.valid()) return std::unexpected(systemError("open", path, errno));
  auto reopened = makeFrame(std::move(fd), parent.name, path);
  if (!reopened) return std::unexpected(reopened.error());
  if (reopened->device != parent.device || reopened->inode != parent.inode)
    return std::unexpected(makeError("remove " + path + ": directory moved during removal"));
  parent.stream = std::move(reopened->stream);
  return {};
}

// Removes the entry `name` of the top frame's directory: a non-directory is unlinked, a
// directory becomes the new top frame and is emptied by the caller's loop.
Status removeEntry(const std::string& root, std::vector<frame>& frames, const char* name,
                   unsigned char type) {
  const int dirFd = ::dirfd(frames.back().stream.get());
  bool mayBeDirectory = type == DT_DIR || type == DT_UNKNOWN;
  if (!mayBeDirectory) {
    if (::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return {};
    // Replaced by a directory since it was listed (Linux says EISDIR, macOS EPERM).
    if (errno != EISDIR && errno != EPERM)
      return std::unexpected(systemError("remove", entryPath(root, frames, name), errno));
  }
  ScopedFd fd(openDirectoryAt(dirFd, name));
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    if (errno != ELOOP && errno != ENOTDIR)
      return std::unexpected(systemError("open", entryPath(root, frames, name), errno));
    // A link or a file, perhaps swapped in since it was listed: remove it, never follow it.
    if (::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return {};
    return std::unexpected(systemError("remove", entryPath(root, frames, name), errno));
  }
  auto child = makeFrame(std::move(fd), name, entryPath(root, frames, name));
  if (!child) return std::unexpected(child.error());
  frames.push_back(std::move(*child));
  if (frames.size() > kOpenStreamCap) frames[frames.size() - kOpenStreamCap - 1].stream.reset();
  return {};
}

// Empties and removes the directory `name` of `parentFd`, which is known by `root` in
// messages, without ever following a symbolic link.
Status removeDirectoryAt(int parentFd, const std::string& name, const std::string& root) {
  ScopedFd rootFd(openDirectoryAt(parentFd, name.c_str()));
  if (!rootFd.valid()) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP || errno == ENOTDIR)
      return std::unexpected(makeError("cleanup target invalid"));
    return std::unexpected(systemError("open", root, errno));
  }
  auto top = makeFrame(std::move(rootFd), name, root);
  if (!top) return std::unexpected(top.error());
  std::vector<frame> frames;
  frames.push_back(std::move(*top));

  while (!frames.empty()) {
    DIR* stream = frames.back().stream.get();
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry != nullptr) {
      const std::string_view entryName = entry->d_name;
      if (entryName == "." || entryName == "..") continue;
      RETURN_IF_ERROR(removeEntry(root, frames, entry->d_name, entry->d_type));
      continue;
    }
    if (errno != 0)
      return std::unexpected(systemError("read", framePath(root, frames, frames.size()), errno));

    // The directory is empty: leave it and remove it from its parent.
    const std::string path = framePath(root, frames, frames.size());
    DirStream done = std::move(frames.back().stream);
    const std::string doneName = std::move(frames.back().name);
    frames.pop_back();
    int dirFd = parentFd;
    if (!frames.empty()) {
      if (!frames.back().stream) RETURN_IF_ERROR(reopenParent(root, frames, done.get()));
      dirFd = ::dirfd(frames.back().stream.get());
    }
    done.reset();
    if (::unlinkat(dirFd, doneName.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return std::unexpected(systemError("remove", path, errno));
  }
  return {};
}

}  // namespace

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

  ScopedFd parentFd;
  do {
    parentFd = ScopedFd(::open(applicationParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } while (!parentFd.valid() && errno == EINTR);
  if (!parentFd.valid()) {
    if (errno == ENOENT) return {};
    return std::unexpected(systemError("open", applicationParent, errno));
  }
  return removeDirectoryAt(parentFd.fd, name, target);
}

}  // namespace bootstrap
