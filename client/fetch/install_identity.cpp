#include "install_identity.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <utility>

#include "check_files.h"
#include "primitives/atomic_write.h"
#include "primitives/hex.h"
#include "primitives/paths.h"
#include "primitives/scoped_fd.h"

namespace client {
namespace {

using bootstrap::failWith;

constexpr std::size_t kIdDigits = 32;

bool validId(std::string_view text) {
  if (text.size() != kIdDigits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The identifier in the content of the file at `path`.
bootstrap::Result<std::string> idIn(const std::string& path, std::string content) {
  if (!validId(content)) return failWith(path + ": not an install identifier");
  return content;
}

bootstrap::Result<std::string> readId(const std::string& path) {
  auto content = readOwnFile(path, 64);
  if (!content) return std::unexpected(content.error());
  if (!*content) return failWith("open " + path + ": no such file or directory");
  return idIn(path, std::move(**content));
}

// Writes a fresh identifier into a file of this call's own and links it in as `path`.
// Returns false (and no error) when `path` exists already.
bootstrap::Result<bool> createId(const std::string& directory, const std::string& path) {
  unsigned char random[kIdDigits / 2];
  if (RAND_bytes(random, sizeof random) != 1) return failWith("no random bytes for install-id");
  const std::string id = bootstrap::hexEncoded(std::span<const unsigned char>(random));

  // Unique among processes (the process ID) and among threads (the random identifier).
  const std::string temporary = bootstrap::joinPath(
      {directory, std::string(kInstallIdName) + "." + std::to_string(::getpid()) + "." + id});
  bootstrap::scopedFd file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return std::unexpected(bootstrap::systemError("open", temporary, errno));
  auto written = bootstrap::writeAll(file.fd, id, temporary);
  const int closeErrno = file.reset() != 0 ? errno : 0;
  int linkErrno = 0;
  if (written && closeErrno == 0 && ::link(temporary.c_str(), path.c_str()) != 0) linkErrno = errno;
  ::unlink(temporary.c_str());
  if (!written) return std::unexpected(written.error());
  if (closeErrno != 0)
    return std::unexpected(bootstrap::systemError("close", temporary, closeErrno));
  if (linkErrno == EEXIST) return false;
  if (linkErrno != 0) return std::unexpected(bootstrap::systemError("link", path, linkErrno));
  return true;
}

}  // namespace

bootstrap::Result<std::string> installIdentity(const std::string& dataDirectory) {
  auto directory = checkDirectory(dataDirectory);
  if (!directory) return std::unexpected(directory.error());
  const std::string path = bootstrap::joinPath({*directory, kInstallIdName});
  auto existing = readOwnFile(path, 64);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return idIn(path, std::move(**existing));
  // Made here or, when another call linked its own in first, that one: read what won.
  auto created = createId(*directory, path);
  if (!created) return std::unexpected(created.error());
  return readId(path);
}

}  // namespace client
