// Cost of one look at a job directory through the client library, which an application
// makes every 50 ms while it waits: a job in staging, and one that failed with a long text.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "holvirac/update_client.h"

namespace {

void put(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

// A fresh job directory removed at the end of the benchmark.
struct jobDirectory {
  std::string path;
  jobDirectory() {
    char pattern[] = "/tmp/client-bench-XXXXXX";
    path = ::mkdtemp(pattern);
    put(path + "/job.json", "{}");
    put(path + "/status.json",
        R"({"id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","phase":"prepared","sinceMs":1})");
    put(path + "/prepared", "1.1.0");
  }
  ~jobDirectory() { std::filesystem::remove_all(path); }
};

void BM_ReadStatePrepared(benchmark::State& state) {
  jobDirectory job;
  hvu_state snapshot;
  hvu_error error;
  for (auto _ : state) {
    hvu_read_state(job.path.c_str(), &snapshot, &error);
    benchmark::DoNotOptimize(snapshot.prepared);
  }
}
BENCHMARK(BM_ReadStatePrepared);

void BM_ReadStateFailedWithToolOutput(benchmark::State& state) {
  jobDirectory job;
  put(job.path + "/error", "codesign: exit status 1: " + std::string(64 * 1024, 'x'));
  hvu_state snapshot;
  hvu_error error;
  for (auto _ : state) {
    hvu_read_state(job.path.c_str(), &snapshot, &error);
    benchmark::DoNotOptimize(snapshot.failed);
  }
}
BENCHMARK(BM_ReadStateFailedWithToolOutput);

}  // namespace

BENCHMARK_MAIN();
