#include "check/install_identity.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <utility>

#include "primitives/atomic_write.h"
#include "primitives/hex.h"
#include "primitives/paths.h"
#include "primitives/scoped_fd.h"
#include "trust/check_files.h"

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

// Writes a fresh identifier into a file of this call's own and puts it in place as `path`:
// linked, so that it never replaces one another call put there first (false then, and no
// error), or, with `replace`, renamed over whatever is there.
bootstrap::Result<bool> createId(const std::string& directory, const std::string& path,
                                 bool replace) {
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
  int placeErrno = 0;
  if (written && closeErrno == 0) {
    int placed = replace ? ::rename(temporary.c_str(), path.c_str())
                         : ::link(temporary.c_str(), path.c_str());
    // An empty directory at the name is damage too; one with content is left alone.
    if (placed != 0 && replace && errno == EISDIR && ::rmdir(path.c_str()) == 0)
      placed = ::rename(temporary.c_str(), path.c_str());
    if (placed != 0) placeErrno = errno;
  }
  ::unlink(temporary.c_str());
  if (!written) return std::unexpected(written.error());
  if (closeErrno != 0)
    return std::unexpected(bootstrap::systemError("close", temporary, closeErrno));
  if (!replace && placeErrno == EEXIST) return false;
  if (placeErrno != 0)
    return std::unexpected(bootstrap::systemError(replace ? "rename" : "link", path, placeErrno));
  return true;
}

// What `path` holds: an identifier, nothing (no such file), or damage (other content, not a
// regular file, unreadable).
struct idFile {
  std::optional<std::string> Id;
  bool Missing = false;
};

idFile readId(const std::string& path) {
  auto content = readOwnFile(path, 64);
  if (content && !*content) return {std::nullopt, true};
  if (!content || !validId(**content)) return {};
  return {std::move(**content), false};
}

}  // namespace

bootstrap::Result<std::string> installIdentity(const std::string& dataDirectory) {
  auto directory = checkDirectory(dataDirectory);
  if (!directory) return std::unexpected(directory.error());
  const std::string path = bootstrap::joinPath({*directory, kInstallIdName});
  const idFile existing = readId(path);
  if (existing.Id) return *existing.Id;
  // Missing, or damaged: it guards nothing, so a damaged one is replaced rather than refused
  // at every check (the install's rollout buckets move with it). A missing one is linked in,
  // so that calls making it at once agree on the one placed first.
  auto created = createId(*directory, path, !existing.Missing);
  if (!created) return std::unexpected(created.error());
  if (auto placed = readId(path).Id) return *placed;
  return failWith(path + ": not an install identifier");
}

}  // namespace client
