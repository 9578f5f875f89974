// Cost of one `atomic` write of a control file, durable (the temporary flushed to stable
// storage before the rename, the directory after it) against the same write without any
// flush, on the disk and on tmpfs. A successful run of the bootstrap makes seven such
// writes (five phases of "status.json", "prepared", "accepted"), the application three
// ("job.json", "commit", "ready").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "primitives/atomic_write.h"

namespace {

constexpr const char* kStatus =
    R"({"id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","phase":"copying","sinceMs":1765939200000})";

// A fresh directory under `parent`, removed at the end of the benchmark.
struct scratch {
  std::string path;
  explicit scratch(const char* parent) {
    std::string pattern = std::string(parent) + "/atomic-bench-XXXXXX";
    path = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~scratch() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

// The write as it was before it flushed anything: open, write, close, rename.
bool unflushed(const std::string& path, std::string_view content) {
  const std::string temporary = path + ".next";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool whole =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && whole && ::rename(temporary.c_str(), path.c_str()) == 0;
}

void BM_AtomicWrite(benchmark::State& state, bool durable, const char* parent) {
  scratch dir(parent);
  if (dir.path.empty()) {
    state.SkipWithError("cannot make a directory there");
    return;
  }
  const std::string path = dir.path + "/status.json";
  for (auto _ : state) {
    const bool ok =
        durable ? bootstrap::atomic(path, kStatus).has_value() : unflushed(path, kStatus);
    if (!ok) {
      state.SkipWithError("write failed");
      break;
    }
  }
}

// The disk: the repository's file system (ext4 on the build machine). tmpfs: /dev/shm.
BENCHMARK_CAPTURE(BM_AtomicWrite, durable_disk, true, "/var/tmp")->UseRealTime();
BENCHMARK_CAPTURE(BM_AtomicWrite, unflushed_disk, false, "/var/tmp")->UseRealTime();
BENCHMARK_CAPTURE(BM_AtomicWrite, durable_tmpfs, true, "/dev/shm")->UseRealTime();
BENCHMARK_CAPTURE(BM_AtomicWrite, unflushed_tmpfs, false, "/dev/shm")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
