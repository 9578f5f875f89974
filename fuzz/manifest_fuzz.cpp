// Feeds arbitrary bytes to the manifest decoder and, as "manifest.json" of a job directory
// with a fixed signature, to the whole verification. Checks that verification refuses with
// one of its own texts and never accepts what does not even decode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "build_config.h"
#include "verify/manifest.h"
#include "verify/signature.h"
#include "verify/verified.h"

namespace {

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "manifest_fuzz: invariant failed: %s\n", what);
  std::abort();
}

void put(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "job file opens");
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    check(n > 0, "job file writes");
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// One job directory for the whole run, removed when the process ends normally.
struct jobDirectory {
  std::string path;
  jobDirectory() {
    // In memory where there is such a file system: on a disk one, every rewrite of the
    // truncated manifest is flushed when it is closed, which costs more than the rest.
    const char* base = std::getenv("TMPDIR");
    std::string directory = base && *base ? base : "/tmp";
    struct stat info;
    if (::stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) && ::access("/dev/shm", W_OK) == 0)
      directory = "/dev/shm";
    std::string pattern = directory + "/manifest-fuzz-XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr, "temporary directory");
    path = pattern;
    put(path + "/manifest.sig", std::string(64, '\0'));
  }
  ~jobDirectory() {
    ::unlink((path + "/manifest.json").c_str());
    ::unlink((path + "/manifest.sig").c_str());
    ::rmdir(path.c_str());
  }
};

bool knownRefusal(const std::string& message) {
  static const std::string_view texts[] = {
      "file too large",         "update signature invalid",
      "update version invalid", "update architecture invalid",
      "update size invalid",    "update digest invalid",
      "update digest mismatch",
  };
  for (std::string_view text : texts)
    if (message == text) return true;
  return message.starts_with("open ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static jobDirectory job;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto decoded = bootstrap::decodeManifest(bytes);

  put(job.path + "/manifest.json", bytes);
  // Decoded once for the whole run: decoding it for every input cost most of the time.
  static const bootstrap::publicKey key = [] {
    auto decoded = bootstrap::decodePublicKey(bootstrap::kUpdateKeyPem);
    check(static_cast<bool>(decoded), "the built-in key decodes");
    return std::move(*decoded);
  }();
  auto result = bootstrap::verifiedWithDecodedKey(job.path, "1.0.0", key);
  if (result) {
    check(static_cast<bool>(decoded), "only a manifest that decodes is accepted");
    check(result->Version == decoded->Version, "the accepted manifest is the decoded one");
  } else {
    check(knownRefusal(result.error().message), "refusal is one of the known texts");
  }
  return 0;
}
