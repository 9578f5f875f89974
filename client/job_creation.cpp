#include "job_creation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "primitives/atomic_write.h"
#include "primitives/cleanup.h"
#include "primitives/json.h"
#include "primitives/paths.h"
#include "primitives/remove_tree.h"
#include "primitives/scoped_fd.h"

namespace client {
namespace {

using bootstrap::Error;
using bootstrap::failWith;
using bootstrap::makeError;
using bootstrap::Result;
using bootstrap::Status;

// The bootstrap's read limits.
constexpr std::int64_t kManifestCap = 65536;
constexpr std::int64_t kSignatureBytes = 64;
constexpr std::size_t kJobFileCap = 16384;

[[nodiscard]] Status checkedInput(const std::string& path, const std::string& what,
                                  std::int64_t low, std::int64_t high, const std::string& refusal) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0)
    return std::unexpected(bootstrap::systemError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return failWith(what + " is not a regular file");
  if (info.st_size < low || info.st_size > high) return failWith(refusal);
  return {};
}

[[nodiscard]] Status checkedPaths(const jobRequest& r) {
  const std::string& data = r.dataDirectory;
  auto resolved = bootstrap::resolveSymlinks(data);
  if (!data.starts_with('/') || !resolved || *resolved != bootstrap::cleanPath(data))
    return failWith("invalid data directory");
  // The job directory must resolve to itself too: no link at "updates" or "updates/mac".
  for (std::string_view below : {"updates", "updates/mac"}) {
    const std::string path = bootstrap::joinPath({data, below});
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
      return failWith("invalid data directory");
  }
  const std::string bundle = std::string(bootstrap::kProductName) + ".app";
  if (!r.app.starts_with('/') || bootstrap::baseName(r.app) != bundle)
    return failWith("invalid application path");
  return {};
}

// One input file on its way into the job directory.
struct move {
  std::string from;
  std::string to;
  bool copied = false;
};

// Renames `m.from` to `m.to`, or copies it when they lie on different file systems.
[[nodiscard]] Status moveIn(move& m) {
  if (::rename(m.from.c_str(), m.to.c_str()) == 0) return {};
  if (errno != EXDEV) return std::unexpected(bootstrap::renameError(m.from, m.to, errno));
  std::error_code error;
  std::filesystem::copy_file(m.from, m.to, error);
  if (error) {
    return std::unexpected(
        makeError("copy " + m.from + " " + m.to + ": " + bootstrap::errnoText(error.value())));
  }
  m.copied = true;
  return {};
}

[[nodiscard]] Status makeDirectory(const std::string& path, bool mayExist) {
  if (::mkdir(path.c_str(), 0700) == 0 || (mayExist && errno == EEXIST)) return {};
  return std::unexpected(bootstrap::systemError("mkdir", path, errno));
}

}  // namespace

Result<std::string> freshId() {
  const std::string source = "/dev/urandom";
  bootstrap::scopedFd random(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!random.valid()) return std::unexpected(bootstrap::systemError("open", source, errno));
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(random.fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(bootstrap::systemError("read", source, n < 0 ? errno : EIO));
    got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kDigits[bytes[i] >> 4];
    id += kDigits[bytes[i] & 0x0f];
  }
  return id;
}

Result<checkedRequest> checkJobRequest(const jobRequest& request) {
  RETURN_IF_ERROR(checkedPaths(request));
  RETURN_IF_ERROR(checkedInput(request.manifest, "manifest", 0, kManifestCap,
                               "manifest larger than 65536 bytes"));
  RETURN_IF_ERROR(checkedInput(request.signature, "signature", kSignatureBytes, kSignatureBytes,
                               "signature is not 64 bytes"));
  RETURN_IF_ERROR(checkedInput(request.image, "image", 0, INT64_MAX, ""));
  auto id = freshId();
  if (!id) return std::unexpected(id.error());
  checkedRequest checked{request, *id,
                         bootstrap::joinPath({request.dataDirectory, "updates/mac", *id}), ""};
  checked.jobFile = bootstrap::writeJsonObject({{"id", *id},
                                                {"app", request.app},
                                                {"data", request.dataDirectory},
                                                {"parent", std::int64_t{::getpid()}}});
  if (checked.jobFile.size() > kJobFileCap) return failWith("job file larger than 16384 bytes");
  return checked;
}

Result<createdJob> createJob(const checkedRequest& checked) {
  const jobRequest& r = checked.request;
  RETURN_IF_ERROR(makeDirectory(bootstrap::joinPath({r.dataDirectory, "updates"}), true));
  RETURN_IF_ERROR(makeDirectory(bootstrap::joinPath({r.dataDirectory, "updates/mac"}), true));
  RETURN_IF_ERROR(makeDirectory(checked.directory, false));

  bool done = false;
  std::vector<move> moves = {{r.manifest, checked.directory + "/manifest.json"},
                             {r.signature, checked.directory + "/manifest.sig"},
                             {r.image, checked.directory + "/update.dmg"}};
  bootstrap::cleanupStack cleanup;
  cleanup.push([&] {
    if (!done) (void)bootstrap::removeTree(checked.directory);
  });
  for (move& m : moves) {
    RETURN_IF_ERROR(moveIn(m));
    cleanup.push([&m, &done] {
      if (!done && !m.copied) (void)::rename(m.to.c_str(), m.from.c_str());
    });
  }
  RETURN_IF_ERROR(bootstrap::atomic(checked.directory + "/job.json", checked.jobFile));
  done = true;
  // The copies are in place: only now do the originals go.
  for (const move& m : moves) {
    if (m.copied) (void)::unlink(m.from.c_str());
  }
  return createdJob{checked.id, checked.directory};
}

}  // namespace client
