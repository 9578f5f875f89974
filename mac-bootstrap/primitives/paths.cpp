/*
 * Handles paths as text and follows symbolic links. elementsOf splits a path on "/" into non-empty
 * views into the caller's string. cleanPath rebuilds a path from those elements. joinPath and
 * dirPart pass their results through cleanPath. resolveSymlinks takes one element at a time from a
 * pending string, checks each growing prefix with lstat and puts a link's target in front of what
 * is left. It cleans the result at the end.
 */
#include "primitives/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace bootstrap {

namespace {

// Splits a path into its elements, dropping empty ones.
std::vector<std::string_view> elementsOf(std::string_view path) {
  std::vector<std::string_view> elements;
  size_t start = 0;
  // "<=" lets the text after the last "/" count as an element; start passes size only after that.
  // For example, "a//b/" gives "a" and "b".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) elements.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return elements;
}

// Symbolic links followed in one resolution before it gives up.
constexpr int kMaxLinks = 255;

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view element : elementsOf(path)) {
    if (element == ".") continue;
    if (element == "..") {
      // ".." removes the element before it. When there is none, a rooted path drops the ".."
      // ("/../x" gives "/x") and a relative one keeps it ("../../x" stays).
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);  // a relative path keeps its leading ".."
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // A rooted path with nothing kept comes out as "/", and a relative one as "."; "a/.." gives ".".
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  return joined.empty() ? std::string() : cleanPath(joined);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirPart(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The "/" is kept so a rooted path keeps its root: "/x" gives "/" and not ".".
  return cleanPath(path.substr(0, slash + 1));
}

Result<std::string> resolveSymlinks(std::string_view path) {
  // Elements still to walk; a link's target is spliced in front of the rest.
  std::string pending(path);
  std::string resolved = !pending.empty() && pending.front() == '/' ? "/" : "";
  int links = 0;
  while (!pending.empty()) {
    size_t slash = pending.find('/');
    std::string element = pending.substr(0, slash);
    pending = slash == std::string::npos ? "" : pending.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Lexical step back over an element that is already resolved.
      if (resolved.empty() || resolved == ".." || resolved.ends_with("/..")) {
        resolved += resolved.empty() ? ".." : "/..";
      } else if (resolved != "/") {
        size_t cut = resolved.rfind('/');
        // cut == 0 means resolved is "/name", so stepping back leaves "/" instead of an empty
        // string.
        resolved = cut == std::string::npos ? "" : resolved.substr(0, cut == 0 ? 1 : cut);
      }
      continue;
    }
    std::string candidate = resolved.empty()  ? element
                            : resolved == "/" ? "/" + element
                                              : resolved + "/" + element;
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0)
      return std::unexpected(systemError("lstat", candidate, errno));
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(candidate);
      continue;
    }
    if (++links > kMaxLinks) return failWith("too many links in " + std::string(path));
    // The buffer has room beyond the size lstat reported, so the target is read whole even when
    // that size is short.
    std::string target(static_cast<size_t>(st.st_size) + PATH_MAX + 1, '\0');
    ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(systemError("readlink", candidate, errno));
    target.resize(static_cast<size_t>(n));
    // An absolute target drops everything resolved so far and starts again at the root.
    if (!target.empty() && target.front() == '/') resolved = "/";
    // The target goes in front of the remaining elements, so links inside it are also followed and
    // counted against kMaxLinks.
    pending = pending.empty() ? target : target + "/" + pending;
  }
  return cleanPath(resolved);
}

}  // namespace bootstrap
