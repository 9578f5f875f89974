#include "primitives/remove_tree.h"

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

#include "primitives/paths.h"
#include "primitives/platform.h"
#include "primitives/scoped_fd.h"

namespace bootstrap {
namespace {

// Directory streams held open at once while descending; deeper ancestors are closed and
// reopened through ".." (checked by device and inode) when the walk climbs back to them.
constexpr std::size_t kOpenStreamCap = 32;

struct dirCloser {
  void operator()(DIR* stream) const { ::closedir(stream); }
};
using dirStream = std::unique_ptr<DIR, dirCloser>;

// One directory on the way down from the bundle to the entry being removed.
struct frame {
  std::string name;  // the name in its parent directory
  dev_t device = 0;
  ino_t inode = 0;
  dirStream stream;  // empty while closed to stay within kOpenStreamCap
};

// A failed system call, turned into an error only when it is reported: building the path
// of every entry up front would cost time quadratic in the depth of the tree.
struct callFailure {
  const char* op;
  int err;
};

// Turns an open directory descriptor into a frame; the descriptor is owned either way.
std::expected<frame, callFailure> makeFrame(scopedFd fd, std::string name) {
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(callFailure{"stat", errno});
  DIR* stream = ::fdopendir(fd.fd);
  if (stream == nullptr) return std::unexpected(callFailure{"open", errno});
  fd.fd = -1;  // now owned by the stream
  return frame{std::move(name), st.st_dev, st.st_ino, dirStream(stream)};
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

// The error of `op` on the entry `name` of the top frame's directory.
Error entryError(std::string_view op, const std::string& root, const std::vector<frame>& frames,
                 std::string_view name, int err) {
  std::string path = framePath(root, frames, frames.size());
  path += '/';
  path += name;
  return systemError(op, path, err);
}

// Reopens the stream of the new top frame from the child it was left through. Only the
// very directory recorded on the way down is accepted, so a tree rearranged meanwhile
// cannot lead the walk outside it.
Status reopenParent(const std::string& root, std::vector<frame>& frames, DIR* child) {
  frame& parent = frames.back();
  scopedFd fd(openDirectoryAt(::dirfd(child), ".."));
  if (!fd.valid()) {
    const int err = errno;
    return std::unexpected(systemError("open", framePath(root, frames, frames.size()), err));
  }
  auto reopened = makeFrame(std::move(fd), parent.name);
  if (!reopened) {
    return std::unexpected(systemError(reopened.error().op, framePath(root, frames, frames.size()),
                                       reopened.error().err));
  }
  if (reopened->device != parent.device || reopened->inode != parent.inode) {
    return failWith("remove " + framePath(root, frames, frames.size()) +
                    ": directory moved during removal");
  }
  parent.stream = std::move(reopened->stream);
  return {};
}

// Removes the entry `name` of the top frame's directory: a non-directory is unlinked, a
// directory becomes the new top frame and is emptied by the caller's loop.
Status removeEntry(const std::string& root, std::vector<frame>& frames, const char* name,
                   unsigned char type) {
  const int dirFd = ::dirfd(frames.back().stream.get());
  if (type != DT_DIR && type != DT_UNKNOWN) {
    if (::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return {};
    // Replaced by a directory since it was listed.
    const int err = errno;
    if (!unlinkRefusedForDirectory(err))
      return std::unexpected(entryError("remove", root, frames, name, err));
  }
  scopedFd fd(openDirectoryAt(dirFd, name));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT) return {};
    if (err != ELOOP && err != ENOTDIR)
      return std::unexpected(entryError("open", root, frames, name, err));
    // A link or a file, perhaps swapped in since it was listed: remove it, never follow it.
    if (::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return {};
    const int unlinkErr = errno;
    return std::unexpected(entryError("remove", root, frames, name, unlinkErr));
  }
  auto child = makeFrame(std::move(fd), name);
  if (!child)
    return std::unexpected(entryError(child.error().op, root, frames, name, child.error().err));
  frames.push_back(std::move(*child));
  if (frames.size() > kOpenStreamCap) frames[frames.size() - kOpenStreamCap - 1].stream.reset();
  return {};
}

}  // namespace

Status removeDirectoryAt(int parentFd, const std::string& name, const std::string& root,
                         const Error& notDirectory) {
  scopedFd rootFd(openDirectoryAt(parentFd, name.c_str()));
  if (!rootFd.valid()) {
    const int err = errno;
    if (err == ENOENT) return {};
    // Swapped for a link or a file since it was examined.
    if (err == ELOOP || err == ENOTDIR) return std::unexpected(notDirectory);
    return std::unexpected(systemError("open", root, err));
  }
  auto top = makeFrame(std::move(rootFd), name);
  if (!top) return std::unexpected(systemError(top.error().op, root, top.error().err));
  std::vector<frame> frames;
  frames.push_back(std::move(*top));

  while (!frames.empty()) {
    errno = 0;
    const dirent* entry = ::readdir(frames.back().stream.get());
    if (entry != nullptr) {
      const std::string_view entryName = entry->d_name;
      if (entryName != "." && entryName != "..")
        RETURN_IF_ERROR(removeEntry(root, frames, entry->d_name, entry->d_type));
      continue;
    }
    if (errno != 0) {
      const int err = errno;
      return std::unexpected(systemError("read", framePath(root, frames, frames.size()), err));
    }

    // The directory is empty: leave it and remove it from its parent.
    dirStream done = std::move(frames.back().stream);
    const std::string doneName = std::move(frames.back().name);
    frames.pop_back();
    int dirFd = parentFd;
    if (!frames.empty()) {
      if (!frames.back().stream) RETURN_IF_ERROR(reopenParent(root, frames, done.get()));
      dirFd = ::dirfd(frames.back().stream.get());
    }
    done.reset();
    if (::unlinkat(dirFd, doneName.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      const int err = errno;
      if (frames.empty()) return std::unexpected(systemError("remove", root, err));
      return std::unexpected(entryError("remove", root, frames, doneName, err));
    }
  }
  return {};
}

int openDirectoryAt(int dirFd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openDirectory(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Status removeTree(const std::string& path) {
  const std::string parent = dirPart(path);
  const scopedFd parentFd(openDirectory(parent));
  if (!parentFd.valid()) return std::unexpected(systemError("open", parent, errno));
  return removeDirectoryAt(parentFd.fd, baseName(path), path, systemError("open", path, ENOTDIR));
}

}  // namespace bootstrap
