/*
 * Builds the bootstrap's error texts: plain messages, wrapped messages that keep their cause, and
 * "OP PATH: REASON" texts for failed system calls. errnoText gives fixed lower-case reasons for
 * common errno values. Other values fall back to strerror with the first letter lowered, so
 * messages read alike across platforms.
 */
#include "primitives/error.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace bootstrap {

Error makeError(std::string message) { return Error{std::move(message), nullptr}; }

Error wrapError(std::string before, Error inner, std::string after) {
  std::string text = std::move(before);
  text += inner.message;
  text += after;
  // The inner error becomes a shared const cause, so copies of the wrapper share one cause chain.
  // Example: wrapError("mount: ", Error{"exit status 1"}) has the text "mount: exit status 1".
  return Error{std::move(text), std::make_shared<const Error>(std::move(inner))};
}

std::string errnoText(int err) {
  // Fixed texts for the reasons users meet, identical on every platform.
  switch (err) {
    case ENOENT:
      return "no such file or directory";
    case EEXIST:
      return "file exists";
    case EACCES:
      return "permission denied";
    case EPERM:
      return "operation not permitted";
    case EISDIR:
      return "is a directory";
    case ENOTDIR:
      return "not a directory";
    case ENOTEMPTY:
      return "directory not empty";
    case ENOSPC:
      return "no space left on device";
    case EROFS:
      return "read-only file system";
    case EXDEV:
      return "invalid cross-device link";
    case EINVAL:
      return "invalid argument";
    case ENAMETOOLONG:
      return "file name too long";
    case ELOOP:
      return "too many levels of symbolic links";
    case EBUSY:
      return "device or resource busy";
    case ENOEXEC:
      return "exec format error";
    case ETXTBSY:
      return "text file busy";
    case EIO:
      return "input/output error";
    case EMFILE:
      return "too many open files";
    case ENOMEM:
      return "cannot allocate memory";
    case EAGAIN:
      return "resource temporarily unavailable";
    case ESRCH:
      return "no such process";
    case EBADF:
      return "bad file descriptor";
    default:
      break;
  }
  std::string text = std::strerror(err);
  // Only an ASCII capital at the start is lowered: a strerror text "Broken pipe" becomes "broken
  // pipe", and the rest is untouched.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Example: systemError("open", "/tmp/x", ENOENT) gives "open /tmp/x: no such file or directory",
// with no cause.
Error systemError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(err);
  return makeError(std::move(text));
}

// Two paths, so a separate form: renameError("a", "b", EXDEV) gives "rename a b: invalid
// cross-device link".
Error renameError(std::string_view oldPath, std::string_view newPath, int err) {
  std::string text = "rename ";
  text += oldPath;
  text += ' ';
  text += newPath;
  text += ": ";
  text += errnoText(err);
  return makeError(std::move(text));
}

}  // namespace bootstrap
