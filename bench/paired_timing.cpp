// Times ways of digesting the same image, each run in a fresh process, in paired rounds:
// every round runs every variant once, on the same file in the same cache state, starting
// with a different variant each round. Prints per image size and cache state the median
// wall time of each whole process and the median of the per-round ratios to the plain
// libcrypto loop and to `openssl dgst -sha256`.
//
//   paired_timing [--dir DIR] [--key PRIVATE.pem] [--sizes B,B,...] [--oversize B]
//                 [--pairs N] [--cold-pairs N] [--experiments] [--only NAME,NAME,...]
//
// DIR keeps the images between runs (default: a temporary directory, removed at the end).
// The manifests are signed with PRIVATE.pem, which must be the private half of the key
// this build carries (default: the repository's test key). The image above the size limit
// (--oversize, 0 for none) goes through the digest routine alone, since verified() refuses it.
// --experiments adds the candidate ways of reading (misaligned buffer, smaller and larger
// reads, mmap, a reader thread); --only keeps the named variants.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_config.h"
#include "page_cache.h"
#include "primitives/scoped_fd.h"
#include "signed_job.h"
#include "verify/artifact_rules.h"

extern char** environ;

namespace {

struct options {
  std::string directory;
  std::string privateKey = BENCH_SOURCE_DIR "/test-keys/update-test-private.pem";
  std::vector<std::int64_t> sizes{1000000, 100000000, 500000000};
  std::int64_t oversize = 1000000000;
  int pairs = 15;
  int coldPairs = 7;
  bool experiments = false;
  std::vector<std::string> only;
};

// What one child process cost.
struct run {
  double wallMs = 0;
  double routineMs = -1;  // as the child measured its own routine; -1: not reported
  double userMs = 0;
  double systemMs = 0;
};

struct variant {
  std::string name;
  std::function<std::vector<std::string>(const bench::signedJob&)> command;
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

[[noreturn]] void failErrno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

double millis(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

std::string readAll(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0)
      out.append(chunk, static_cast<std::size_t>(got));
    else if (got == 0 || errno != EINTR)
      return out;
  }
}

// Starts `argv` (found on PATH) with standard output and error into one pipe.
pid_t spawn(const std::vector<std::string>& argv, bootstrap::scopedFd& readEnd) {
  int ends[2];
  if (::pipe(ends) != 0) failErrno("pipe");
  readEnd = bootstrap::scopedFd(ends[0]);
  bootstrap::scopedFd writeEnd(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
  posix_spawn_file_actions_addclose(&actions, readEnd.fd);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) fail("spawn " + argv[0] + ": " + std::strerror(err));
  return pid;
}

// The 64-digit hexadecimal word in a tool's output, or "" if there is none.
std::string digestIn(const std::string& output) {
  const char* hex = "0123456789abcdef";
  for (std::size_t at = 0; at + 64 <= output.size(); ++at) {
    std::size_t end = output.find_first_not_of(hex, at);
    if (end == std::string::npos) end = output.size();
    if (end - at == 64) return output.substr(at, 64);
    at = end;
  }
  return "";
}

// Runs the command once, timed from the start of the child to its reaping.
run timed(const std::vector<std::string>& argv, const std::string& expectedDigest) {
  bootstrap::scopedFd output;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = spawn(argv, output);
  std::string text = readAll(output.fd);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) failErrno("wait4");
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(argv[0] + " " + argv[1] + ": " + text);
  std::string digest = digestIn(text);
  if (!digest.empty() && digest != expectedDigest) fail(argv[1] + ": wrong digest " + digest);
  run result;
  result.wallMs = std::chrono::duration<double, std::milli>(end - start).count();
  if (auto at = text.find("ns="); at != std::string::npos)
    result.routineMs = std::stod(text.substr(at + 3)) / 1e6;
  result.userMs = millis(usage.ru_utime);
  result.systemMs = millis(usage.ru_stime);
  return result;
}

std::vector<variant> kept(std::vector<variant> list, const std::vector<std::string>& names) {
  if (names.empty()) return list;
  std::erase_if(list, [&](const variant& v) {
    return std::find(names.begin(), names.end(), v.name) == names.end();
  });
  if (list.empty()) fail("--only names no variant");
  return list;
}

std::vector<variant> variantsFor(const bench::signedJob& job, const options& chosen) {
  const std::string self = BENCH_VARIANT_PROGRAM;
  std::vector<variant> list;
  if (job.bytes <= bootstrap::kLargestImage)
    list.push_back({"verified", [=](auto& j) {
                      return std::vector<std::string>{self, "verified", j.directory};
                    }});
  else
    list.push_back(
        {"sha256Stream", [=](auto& j) {
           return std::vector<std::string>{self, "digest", j.image, std::to_string(j.bytes + 1)};
         }});
  list.push_back({"plain", [=](auto& j) {
                    return std::vector<std::string>{self, "plain", j.image};
                  }});
  list.push_back({"openssl", [](auto& j) {
                    return std::vector<std::string>{"openssl", "dgst", "-sha256", j.image};
                  }});
  list.push_back({"sha256sum", [](auto& j) {
                    return std::vector<std::string>{"sha256sum", j.image};
                  }});
  if (!chosen.experiments) return kept(list, chosen.only);
  list.push_back({"plain+16", [=](auto& j) {
                    return std::vector<std::string>{self, "plain", j.image, "1048576", "16"};
                  }});
  list.push_back({"reads-256k", [=](auto& j) {
                    return std::vector<std::string>{self, "plain", j.image, "262144"};
                  }});
  list.push_back({"reads-8m", [=](auto& j) {
                    return std::vector<std::string>{self, "plain", j.image, "8388608"};
                  }});
  list.push_back({"mmap", [=](auto& j) {
                    return std::vector<std::string>{self, "mmap", j.image};
                  }});
  list.push_back({"overlap", [=](auto& j) {
                    return std::vector<std::string>{self, "overlap", j.image};
                  }});
  return kept(list, chosen.only);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Per-variant runs of one size and cache state; rounds[i][v] is variant v in round i.
using roundTable = std::vector<std::vector<run>>;

roundTable pairedRounds(const bench::signedJob& job, const std::vector<variant>& variants,
                        int rounds, bool cold) {
  std::size_t n = variants.size();
  // One untimed round first, which also brings the image into the cache for a warm run.
  for (const variant& v : variants) timed(v.command(job), job.sha256);
  roundTable table(static_cast<std::size_t>(rounds), std::vector<run>(n));
  for (std::size_t r = 0; r < table.size(); ++r) {
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t v = (r + k) % n;
      if (cold) bench::evictFromPageCache(job.image);
      table[r][v] = timed(variants[v].command(job), job.sha256);
    }
  }
  return table;
}

double medianOf(const roundTable& table, std::size_t v, double run::*field) {
  std::vector<double> values;
  for (const auto& round : table) values.push_back(round[v].*field);
  return median(values);
}

// The median over rounds of variant v's wall time divided by that of the variant named
// `other` in the same round, as text ("-" when that variant is not measured).
std::string pairedRatio(const roundTable& table, const std::vector<variant>& variants,
                        std::size_t v, const std::string& other) {
  auto found = std::find_if(variants.begin(), variants.end(),
                            [&](const variant& x) { return x.name == other; });
  if (found == variants.end()) return "-";
  auto w = static_cast<std::size_t>(found - variants.begin());
  std::vector<double> ratios;
  for (const auto& round : table) ratios.push_back(round[v].wallMs / round[w].wallMs);
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", median(ratios));
  return text;
}

std::string loadNow() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) < 1) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

void report(const bench::signedJob& job, const std::vector<variant>& variants,
            const roundTable& table, bool cold, const std::string& loadBefore) {
  std::printf("\n%lld bytes, %s cache, %zu rounds (load average %s before, %s after)\n\n",
              static_cast<long long>(job.bytes), cold ? "cold" : "warm", table.size(),
              loadBefore.c_str(), loadNow().c_str());
  std::printf(
      "| variant | process ms | MB/s | × plain | × openssl | routine ms | user ms |"
      " sys ms |\n|---|--:|--:|--:|--:|--:|--:|--:|\n");
  for (std::size_t v = 0; v < variants.size(); ++v) {
    double wall = medianOf(table, v, &run::wallMs);
    double routine = medianOf(table, v, &run::routineMs);
    char routineText[32] = "";
    if (routine >= 0) std::snprintf(routineText, sizeof routineText, "%.2f", routine);
    std::printf("| %s | %.2f | %.0f | %s | %s | %s | %.1f | %.1f |\n", variants[v].name.c_str(),
                wall, static_cast<double>(job.bytes) / wall / 1e3,
                pairedRatio(table, variants, v, "plain").c_str(),
                pairedRatio(table, variants, v, "openssl").c_str(), routineText,
                medianOf(table, v, &run::userMs), medianOf(table, v, &run::systemMs));
  }
}

// Median process time in ms of the variant named `name`, as text ("-" when not measured).
std::string medianWall(const roundTable& table, const std::vector<variant>& variants,
                       const std::string& name) {
  for (std::size_t v = 0; v < variants.size(); ++v) {
    if (variants[v].name != name) continue;
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", medianOf(table, v, &run::wallMs));
    return text;
  }
  return "-";
}

// One line of the closing summary: the bootstrap's routine (always the first variant)
// beside the references.
std::string summaryLine(const bench::signedJob& job, const std::vector<variant>& variants,
                        const roundTable& table, bool cold) {
  char line[512];
  std::snprintf(line, sizeof line, "| %lld | %s | %s %s | %s | %s | %s | %s | %s |\n",
                static_cast<long long>(job.bytes), cold ? "cold" : "warm", variants[0].name.c_str(),
                medianWall(table, variants, variants[0].name).c_str(),
                medianWall(table, variants, "plain").c_str(),
                medianWall(table, variants, "openssl").c_str(),
                medianWall(table, variants, "sha256sum").c_str(),
                pairedRatio(table, variants, 0, "plain").c_str(),
                pairedRatio(table, variants, 0, "openssl").c_str());
  return line;
}

// The steps of verified() in fresh processes, to show where its fixed cost lies.
void reportPhases(const bench::signedJob& job, int rounds) {
  const char* names[] = {"init", "read", "signature", "manifest", "digest"};
  std::map<std::string, std::vector<double>> values;
  for (int r = 0; r < rounds; ++r) {
    bootstrap::scopedFd output;
    pid_t pid = spawn({BENCH_VARIANT_PROGRAM, "phases", job.directory}, output);
    std::string text = readAll(output.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) failErrno("waitpid");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("phases: " + text);
    for (const char* name : names) {
      auto at = text.find(std::string(name) + "=");
      if (at == std::string::npos) fail("phases: " + text);
      values[name].push_back(std::stod(text.substr(at + std::strlen(name) + 1)) / 1e6);
    }
  }
  std::printf(
      "\nsteps of verified() on the %lld-byte image, first call in a fresh process,"
      " median of %d (ms):",
      static_cast<long long>(job.bytes), rounds);
  for (const char* name : names) std::printf(" %s %.3f", name, median(values[name]));
  std::printf("\n");
}

std::vector<std::string> nameList(const std::string& text) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t comma = std::min(text.find(',', at), text.size());
    names.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return names;
}

std::vector<std::int64_t> sizeList(const std::string& text) {
  std::vector<std::int64_t> sizes;
  for (const std::string& name : nameList(text)) sizes.push_back(std::stoll(name));
  return sizes;
}

options parse(int argc, char** argv) {
  options chosen;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--experiments") {
      chosen.experiments = true;
      continue;
    }
    if (i + 1 >= argc) fail("missing value after " + flag);
    std::string value = argv[++i];
    if (flag == "--dir")
      chosen.directory = value;
    else if (flag == "--key")
      chosen.privateKey = value;
    else if (flag == "--sizes")
      chosen.sizes = sizeList(value);
    else if (flag == "--oversize")
      chosen.oversize = std::stoll(value);
    else if (flag == "--pairs")
      chosen.pairs = std::stoi(value);
    else if (flag == "--cold-pairs")
      chosen.coldPairs = std::stoi(value);
    else if (flag == "--only")
      chosen.only = nameList(value);
    else
      fail("unknown option " + flag);
  }
  if (chosen.pairs < 1) fail("--pairs must be at least 1");
  return chosen;
}

// The image directory: the one asked for, kept, or a fresh temporary one, removed.
struct workDirectory {
  std::string path;
  bool remove = false;
  explicit workDirectory(const std::string& asked) : path(asked) {
    if (!path.empty()) return;
    path = std::filesystem::temp_directory_path().string() + "/paired-timing-XXXXXX";
    if (!::mkdtemp(path.data())) failErrno("mkdtemp");
    remove = true;
  }
  ~workDirectory() {
    std::error_code ignored;
    if (remove) std::filesystem::remove_all(path, ignored);
  }
};

void measure(const options& chosen) {
  workDirectory work(chosen.directory);
  std::vector<std::int64_t> sizes = chosen.sizes;
  if (chosen.oversize > 0) sizes.push_back(chosen.oversize);
  std::printf(
      "paired_timing: %d warm and %d cold rounds per size; cold = the image's pages"
      " evicted before each run\n",
      chosen.pairs, chosen.coldPairs);
  std::string summary;
  for (std::int64_t size : sizes) {
    bench::signedJob job = bench::makeSignedJob(work.path, size, chosen.privateKey);
    std::vector<variant> variants = variantsFor(job, chosen);
    for (bool cold : {false, true}) {
      int rounds = cold ? chosen.coldPairs : chosen.pairs;
      if (rounds < 1) continue;
      std::string load = loadNow();
      roundTable table = pairedRounds(job, variants, rounds, cold);
      report(job, variants, table, cold, load);
      summary += summaryLine(job, variants, table, cold);
      std::fflush(stdout);
    }
    if (size == sizes.front() && size <= bootstrap::kLargestImage) reportPhases(job, chosen.pairs);
  }
  std::printf(
      "\nsummary: median process ms; ratios are medians of the per-round ratios\n\n"
      "| image bytes | cache | bootstrap's routine | plain | openssl dgst | sha256sum |"
      " × plain | × openssl |\n|--:|---|--:|--:|--:|--:|--:|--:|\n%s",
      summary.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    measure(parse(argc, argv));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "paired_timing: %s\n", e.what());
    return 1;
  }
}
