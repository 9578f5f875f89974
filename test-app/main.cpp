// Stand-in for the Holvirac application in tests and in the demo. It speaks the
// application's side of the update protocol through the HolviracUpdateClient library.
//
// Roles, chosen by the arguments:
//   --update BOOTSTRAP DATA MANIFEST SIGNATURE IMAGE
//                                      the running application updating itself: creates the
//                                      job from the downloaded files, starts BOOTSTRAP
//                                      detached, then behaves as --play-parent
//   --update-from-feed BOOTSTRAP DATA FEED-URL CA-FILE
//                                      the running application finding and fetching its
//                                      update: checks the feed (CA-FILE "-": none), downloads
//                                      the offered release with progress, makes the job from
//                                      the download, starts BOOTSTRAP detached, watches the
//                                      job and hands off; HOLVIRAC_TEST_CHANNEL (stable),
//                                      HOLVIRAC_TEST_OS (none), and HOLVIRAC_TEST_QUIT_AT=PERCENT
//                                      to cancel the download once that share has arrived and
//                                      quit (exit 4) with the partial file kept
//   --play-parent JOBDIR               the running application that started the update: waits
//                                      for "prepared", then hands off as HOLVIRAC_TEST_HANDOFF
//                                      says (now | late:MS | never | stay:MS | rewrite |
//                                      newline | cancel)
//   --holvirac-update-ticket=ID        the relaunched new application: answers in
//                                      $HOLVIRAC_TEST_DATA/updates/mac/ID as HOLVIRAC_TEST_READY
//                                      says (stay | exit | exit-without | never | ignore-term |
//                                      newline); before it confirms, it writes
//                                      HOLVIRAC_TEST_STDERR_BYTES bytes to standard error in
//                                      lines, pausing after HOLVIRAC_TEST_STDERR_GATE_AFTER
//                                      bytes until the file HOLVIRAC_TEST_STDERR_GATE exists,
//                                      then HOLVIRAC_TEST_STDOUT_BYTES bytes to standard output
//   --holvirac-update-rollback=ID      the old application started again: logs what the
//                                      failure record says, and exits 0
//   anything else                      logs its start and exits 0
//
// The "newline" modes write a marker with a final newline by hand: the library never would.
// Its own version is BUNDLE/Contents/Resources/version, found from argv[0]
// (BUNDLE/Contents/MacOS/Holvirac). With HOLVIRAC_TEST_LOG set it appends one line per start,
//   start pid=P version=V cwd=CWD args=A1|A2|...
// and one line "event pid=P ..." per notable action. HOLVIRAC_TEST_NARRATE=1 makes the parent
// role tell on standard output what it sees in the job directory. The parent role gives up
// (exit 1) when the job directory's "error" appears before "prepared". With
// HOLVIRAC_TEST_DESCRIBE=1 every start also logs what it was given:
//   event pid=P described stdio=W,W,W ignored=S... blocked=S... nofile=N args=A1|A2|...
// W being null (the null device), closed or other; S the numbers of the ignored and of the
// blocked signals; N its soft limit on open descriptors.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "holvirac/update_client.h"
#include "holvirac/update_fetch.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Short, so that a narrating application sees even the brief phases.
constexpr auto kPollPause = 5ms;
constexpr auto kPreparedWait = 600s;
constexpr auto kTicketLifetime = 120s;

std::string envText(const char* name, std::string fallback = "") {
  const char* value = std::getenv(name);
  return value ? std::string(value) : fallback;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// One write with O_APPEND, so that lines of several processes sharing the log never interleave.
void logLine(std::string line) {
  std::string path = envText("HOLVIRAC_TEST_LOG");
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  line += '\n';
  (void)writeAll(fd, line);
  ::close(fd);
}

void event(std::string_view what) {
  logLine("event pid=" + std::to_string(::getpid()) + " " + std::string(what));
}

void say(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)writeAll(STDOUT_FILENO, text);
}

// Temporary beside the file, then a rename, so that the bootstrap never reads half a marker.
bool writeAtomically(const std::string& path, std::string_view content) {
  std::string temporary = path + ".app-" + std::to_string(::getpid()) + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = writeAll(fd, content);
  if (::close(fd) != 0) written = false;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    return false;
  }
  return true;
}

bool writeMarker(const std::string& jobDirectory, const std::string& name,
                 std::string_view content) {
  if (!writeAtomically(jobDirectory + "/" + name, content)) {
    std::string reason = std::strerror(errno);
    event(name + " write failed: " + reason);
    std::fprintf(stderr, "holvirac-test-app: writing %s failed: %s\n", name.c_str(),
                 reason.c_str());
    return false;
  }
  event(name + " written version=" + std::string(content));
  return true;
}

// BUNDLE from BUNDLE/Contents/MacOS/Holvirac.
std::string bundleOf(std::string_view argv0) {
  std::string path(argv0);
  for (int i = 0; i < 3; ++i) {
    auto slash = path.rfind('/');
    path = slash == std::string::npos ? "." : path.substr(0, slash);
  }
  return path;
}

std::string ownVersion(std::string_view argv0) {
  auto slash = argv0.rfind('/');
  std::string directory =
      slash == std::string_view::npos ? "." : std::string(argv0.substr(0, slash));
  return readWhole(directory + "/../Resources/version").value_or("");
}

std::string workingDirectory() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::string("?") : path.string();
}

// What this process was given: where descriptors 0, 1 and 2 lead, and which signals are
// ignored and which blocked.
std::string described() {
  struct stat nullDevice {};
  const bool haveNull = ::stat("/dev/null", &nullDevice) == 0;
  std::string text = "described stdio=";
  for (int fd = 0; fd < 3; ++fd) {
    struct stat info {};
    if (fd > 0) text += ',';
    if (::fstat(fd, &info) != 0) {
      text += "closed";
    } else {
      const bool isNull = haveNull && S_ISCHR(info.st_mode) && info.st_rdev == nullDevice.st_rdev;
      text += isNull ? "null" : "other";
    }
  }
  sigset_t blocked;
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  std::string ignored, held;
  for (int s = 1; s < 32; ++s) {
    struct sigaction action {};
    if (::sigaction(s, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
      ignored += (ignored.empty() ? "" : ",") + std::to_string(s);
    if (sigismember(&blocked, s) == 1) held += (held.empty() ? "" : ",") + std::to_string(s);
  }
  struct rlimit files {};
  const std::string nofile = ::getrlimit(RLIMIT_NOFILE, &files) != 0 ? "unknown"
                             : files.rlim_cur == RLIM_INFINITY       ? "unlimited"
                                                               : std::to_string(files.rlim_cur);
  return text + " ignored=" + ignored + " blocked=" + held + " nofile=" + nofile;
}

// What the parent role has already told on standard output.
struct narrator {
  bool enabled = false;
  std::string jobDirectory;
  hvu_state told{};
};

// One look at the job directory through the library; tells what changed when narrating.
hvu_state observe(narrator& n) {
  hvu_state state{};
  hvu_error error;
  if (hvu_read_state(n.jobDirectory.c_str(), &state, &error) != HVU_OK) {
    event(std::string("read state failed: ") + error.message);
    return state;
  }
  if (!n.enabled) return state;
  if (state.phase[0] != '\0' && std::strcmp(state.phase, n.told.phase) != 0)
    say(std::string("status: ") + state.phase);
  if (state.accepted && !n.told.accepted) {
    say(std::string("accepted: ") + state.version);
    event("accepted seen");
  }
  n.told = state;
  return state;
}

// Stays alive for `duration`, watching the job directory when narrating.
void linger(narrator& n, Clock::duration duration) {
  auto end = Clock::now() + duration;
  for (;;) {
    observe(n);
    auto now = Clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(kPollPause, end - now));
  }
}

struct handoff {
  std::string kind;  // now, late, never, stay, rewrite, newline, cancel
  std::chrono::milliseconds delay{0};
};

std::optional<handoff> parseHandoff(const std::string& text) {
  for (std::string_view kind : {"now", "never", "rewrite", "newline", "cancel"}) {
    if (text == kind) return handoff{std::string(kind)};
  }
  for (std::string_view kind : {"late", "stay"}) {
    std::string prefix = std::string(kind) + ":";
    if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) continue;
    std::string digits = text.substr(prefix.size());
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return handoff{std::string(kind), std::chrono::milliseconds(std::stol(digits))};
  }
  return std::nullopt;
}

// Hands off through the library: "commit" with exactly the bytes of "prepared".
bool handOff(narrator& n, const std::string& target) {
  hvu_error error;
  if (hvu_hand_off(n.jobDirectory.c_str(), &error) != HVU_OK) {
    event(std::string("commit write failed: ") + error.message);
    std::fprintf(stderr, "holvirac-test-app: hand-off failed: %s\n", error.message);
    return false;
  }
  event("commit written version=" + target);
  if (n.enabled) say("commit written: " + target);
  return true;
}

// Waits for "prepared"; nothing when the run failed first or never got there.
std::optional<std::string> awaitPrepared(narrator& n) {
  auto giveUp = Clock::now() + kPreparedWait;
  for (;;) {
    hvu_state state = observe(n);
    if (state.prepared) return std::string(state.version);
    // A run that failed before "prepared" never writes it: the application stops waiting.
    if (state.failed) {
      event(std::string("error seen: ") + state.error);
      if (n.enabled) say(std::string("error: ") + state.error);
      return std::nullopt;
    }
    // A run refused in its preflight or killed writes no "error": its watcher tells.
    if (state.ended) {
      event(std::string("bootstrap ended: ") + state.message);
      if (n.enabled) say(std::string("bootstrap ended: ") + state.message);
      return std::nullopt;
    }
    if (Clock::now() >= giveUp) {
      event("prepared not seen");
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPollPause);
  }
}

// Cancels and waits until the bootstrap reports the run ended.
int cancelUpdate(narrator& n) {
  hvu_error error;
  if (hvu_cancel(n.jobDirectory.c_str(), &error) != HVU_OK) {
    event(std::string("cancel failed: ") + error.message);
    return 1;
  }
  event("cancel written");
  hvu_state state = observe(n);
  while (state.exists && !state.failed && !state.ended) {
    if (hvu_wait_state(n.jobDirectory.c_str(), &state, &state, 60000, &error) == HVU_TIMEOUT) break;
  }
  event(std::string("error seen: ") + state.error);
  if (n.enabled) say(std::string("error: ") + state.error);
  return 0;
}

int playParent(const std::string& jobDirectory) {
  std::string modeText = envText("HOLVIRAC_TEST_HANDOFF", "now");
  auto mode = parseHandoff(modeText);
  if (!mode) {
    event("bad HOLVIRAC_TEST_HANDOFF " + modeText);
    std::fprintf(stderr, "holvirac-test-app: bad HOLVIRAC_TEST_HANDOFF: %s\n", modeText.c_str());
    return 2;
  }
  narrator n;
  n.enabled = envText("HOLVIRAC_TEST_NARRATE") == "1";
  n.jobDirectory = jobDirectory;

  auto target = awaitPrepared(n);
  if (!target) return 1;
  event("prepared seen version=" + *target);
  if (n.enabled) say("prepared: " + *target);

  const std::string& kind = mode->kind;
  if (kind == "never") return 0;
  if (kind == "cancel") return cancelUpdate(n);
  if (kind == "late") linger(n, mode->delay);
  if (kind == "newline") {
    // A wrong "commit" that the library would never write.
    if (!writeMarker(jobDirectory, "commit", *target + "\n")) return 1;
  } else if (!handOff(n, *target)) {
    return 1;
  }

  if (kind == "stay") {
    linger(n, mode->delay);
  } else if (kind == "rewrite") {
    linger(n, 1s);
    ::unlink((jobDirectory + "/commit").c_str());
    event("commit removed");
    if (n.enabled) say("commit removed");
    linger(n, 1s);
    if (!handOff(n, *target)) return 1;
    linger(n, 1s);
  } else if (kind == "now" && n.enabled) {
    // Only so that the demo can show "accepted": a real application may quit at once.
    auto end = Clock::now() + 5s;
    while (!n.told.accepted && Clock::now() < end) linger(n, kPollPause);
  }
  return 0;
}

// Runs until SIGTERM or the lifetime ends; with `ignoreTerm` only SIGKILL or the lifetime end it.
// SIGTERM is blocked since the start of the role, so none is lost and none kills by default.
int awaitTermination(bool ignoreTerm) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  auto end = Clock::now() + kTicketLifetime;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now());
    if (left <= 0ns) {
      event("lifetime ended");
      return 0;
    }
    timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                     static_cast<long>(left.count() % 1000000000)};
    int signal = ::sigtimedwait(&set, nullptr, &timeout);
    if (signal == SIGTERM) {
      event(ignoreTerm ? "got SIGTERM, ignored" : "got SIGTERM");
      if (!ignoreTerm) return 0;
    }
  }
}

// Writes HOLVIRAC_TEST_STDERR_BYTES bytes to standard error in lines of 100, as a chatty
// application would; with HOLVIRAC_TEST_STDERR_GATE set it pauses once
// HOLVIRAC_TEST_STDERR_GATE_AFTER bytes are out until that file exists. Then
// HOLVIRAC_TEST_STDOUT_BYTES bytes to standard output the same way. A failed write drops its
// line and the writing goes on.
void chatter() {
  const long total = std::atol(envText("HOLVIRAC_TEST_STDERR_BYTES", "0").c_str());
  const std::string gate = envText("HOLVIRAC_TEST_STDERR_GATE");
  const long gateAfter = std::atol(envText("HOLVIRAC_TEST_STDERR_GATE_AFTER", "0").c_str());
  const std::string line = std::string(99, 'x') + "\n";
  bool gated = gate.empty();
  for (long written = 0; written < total; written += static_cast<long>(line.size())) {
    if (!gated && written >= gateAfter) {
      gated = true;
      event("stderr gate");
      while (::access(gate.c_str(), F_OK) != 0) std::this_thread::sleep_for(kPollPause);
    }
    (void)writeAll(STDERR_FILENO, line);
  }
  if (total > 0) event("stderr written");
  const long toOutput = std::atol(envText("HOLVIRAC_TEST_STDOUT_BYTES", "0").c_str());
  for (long written = 0; written < toOutput; written += static_cast<long>(line.size()))
    (void)writeAll(STDOUT_FILENO, line);
  if (toOutput > 0) event("stdout written");
}

int playTicket(const std::string& id, const std::string& version) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);

  std::string data = envText("HOLVIRAC_TEST_DATA");
  if (data.empty()) {
    event("HOLVIRAC_TEST_DATA not set");
    std::fprintf(stderr, "holvirac-test-app: HOLVIRAC_TEST_DATA not set\n");
    return 2;
  }
  std::string mode = envText("HOLVIRAC_TEST_READY", "stay");
  if (mode == "stay" || mode == "exit") {
    chatter();
    hvu_error error;
    if (hvu_confirm_ready(data.c_str(), id.c_str(), version.c_str(), &error) != HVU_OK) {
      event(std::string("ready write failed: ") + error.message);
      std::fprintf(stderr, "holvirac-test-app: confirming readiness failed: %s\n", error.message);
      return 1;
    }
    event("ready written version=" + version);
    return mode == "exit" ? 0 : awaitTermination(false);
  }
  if (mode == "newline") {
    // A wrong "ready" that the library would never write.
    if (!writeMarker(data + "/updates/mac/" + id, "ready", version + "\n")) return 1;
    return awaitTermination(false);
  }
  if (mode == "exit-without") return 3;
  if (mode == "never") return awaitTermination(false);
  if (mode == "ignore-term") return awaitTermination(true);
  event("bad HOLVIRAC_TEST_READY " + mode);
  std::fprintf(stderr, "holvirac-test-app: bad HOLVIRAC_TEST_READY: %s\n", mode.c_str());
  return 2;
}

// Started again after a failed update: tells what the failure record says about the
// version that failed, as an application deciding what to offer would read it.
int playRollback(const std::string& version) {
  std::string data = envText("HOLVIRAC_TEST_DATA");
  if (data.empty()) return 0;
  hvu_failure failure;
  hvu_error error;
  if (hvu_read_failure(data.c_str(), &failure, &error) != HVU_OK) {
    event(std::string("failure record unreadable: ") + error.message);
    return 0;
  }
  if (!failure.present) {
    event("no failure record");
    return 0;
  }
  int failed = 0;
  if (hvu_version_failed(data.c_str(), failure.version, &failed, &error) != HVU_OK) return 0;
  event(std::string("failure record reason=") + failure.reason + " version=" + failure.version +
        " offer-again=" + (failed ? "no" : "yes") + " running=" + version);
  return 0;
}

// The running application updating itself: makes the job from downloaded files, starts the
// bootstrap detached and hands off as the parent role does.
int playUpdate(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s --update BOOTSTRAP DATA MANIFEST SIGNATURE IMAGE\n", argv[0]);
    return 2;
  }
  const std::string bundle = bundleOf(argv[0]);
  hvu_job_request request{argv[3], bundle.c_str(), argv[4], argv[5], argv[6]};
  hvu_job job;
  hvu_error error;
  if (hvu_create_job(&request, &job, &error) != HVU_OK) {
    event(std::string("create job failed: ") + error.message);
    std::fprintf(stderr, "holvirac-test-app: creating the job failed: %s\n", error.message);
    return 1;
  }
  event(std::string("job created id=") + job.id);
  int64_t pid = 0;
  if (hvu_start_bootstrap(argv[2], job.directory, &pid, &error) != HVU_OK) {
    event(std::string("start bootstrap failed: ") + error.message);
    std::fprintf(stderr, "holvirac-test-app: starting the bootstrap failed: %s\n", error.message);
    return 1;
  }
  event("bootstrap started pid=" + std::to_string(pid) + " id=" + job.id);
  return playParent(job.directory);
}

// What the download's progress callback needs: where to stop and what it last told.
struct downloadWatch {
  int64_t quitAt = -1;  // bytes after which the application quits; -1: never
  int toldTenth = -1;   // the last tenth of the image told on standard output
  int cancel = 0;       // the library's cancel flag
};

void toldProgress(void* context, int64_t bytes, int64_t total) {
  auto& watch = *static_cast<downloadWatch*>(context);
  int tenth = total > 0 ? static_cast<int>(bytes * 10 / total) : 0;
  if (tenth != watch.toldTenth) {
    watch.toldTenth = tenth;
    say("download: " + std::to_string(bytes) + " of " + std::to_string(total) + " bytes (" +
        std::to_string(tenth * 10) + "%)");
  }
  if (watch.quitAt >= 0 && bytes >= watch.quitAt && !watch.cancel) {
    say("download: quitting at " + std::to_string(bytes) + " bytes");
    __atomic_store_n(&watch.cancel, 1, __ATOMIC_RELEASE);
  }
}

// The feed's offer for this install: 0 with the offer, 3 when there is none (the reason
// told), 1 when no feed was believed.
int checked(const std::string& data, const std::string& feedUrl, const std::string& caFile,
            const std::string& version, hvu_offer& offer) {
  const char* urls[] = {feedUrl.c_str()};
  std::string channel = envText("HOLVIRAC_TEST_CHANNEL", "stable");
  std::string os = envText("HOLVIRAC_TEST_OS");
  hvu_check_request request{};
  request.feed_urls = urls;
  request.feed_url_count = 1;
  request.ca_file = caFile == "-" ? nullptr : caFile.c_str();
  request.channel = channel.c_str();
  request.data_directory = data.c_str();
  request.installed_version = version.c_str();
  request.os_version = os.empty() ? nullptr : os.c_str();
  hvu_error error;
  if (hvu_check(&request, &offer, &error) != HVU_OK) {
    event(std::string("check failed: ") + error.message);
    std::fprintf(stderr, "holvirac-test-app: checking for an update failed: %s\n", error.message);
    return 1;
  }
  if (!offer.available) {
    event(std::string("no update: ") + offer.reason);
    say(std::string("check: no update: ") + offer.reason);
    return 3;
  }
  event(std::string("offer version=") + offer.version);
  say(std::string("check: feed serial ") + std::to_string(offer.feed_serial) + " offers " +
      offer.version + ", " + std::to_string(offer.image_bytes) + " bytes, SHA-256 " +
      offer.image_sha256);
  return 0;
}

// Downloads the offer; 0 and the download, or the exit status (4: quit with the partial kept).
int downloaded(const std::string& data, const std::string& caFile, const hvu_offer& offer,
               hvu_download& download) {
  downloadWatch watch;
  std::string quitAt = envText("HOLVIRAC_TEST_QUIT_AT");
  if (!quitAt.empty()) watch.quitAt = offer.image_bytes * std::stoll(quitAt) / 100;
  hvu_download_source source{offer.manifest_url, offer.signature_url, offer.image_url};
  hvu_download_request request{};
  request.data_directory = data.c_str();
  request.version = offer.version;
  request.size = offer.image_bytes;
  request.sha256 = offer.image_sha256;
  request.sources = &source;
  request.source_count = 1;
  request.ca_file = caFile == "-" ? nullptr : caFile.c_str();
  request.progress = toldProgress;
  request.progress_context = &watch;
  request.cancel = &watch.cancel;
  // The patch from this version, when the feed lists one.
  const char* deltaUrls[1] = {offer.delta_url};
  if (offer.delta_from[0] != '\0') {
    request.delta_from = offer.delta_from;
    request.delta_urls = deltaUrls;
    request.delta_bytes = offer.delta_bytes;
    request.delta_sha256 = offer.delta_sha256;
  }
  hvu_error error;
  hvu_status status = hvu_download_update(&request, &download, &error);
  std::string tally = "resumed_from=" + std::to_string(download.resumed_from) +
                      " received=" + std::to_string(download.received) +
                      " image_requests=" + std::to_string(download.attempts) +
                      " delta_used=" + std::to_string(download.delta_used) +
                      " delta_received=" + std::to_string(download.delta_received) +
                      " image_bytes=" + std::to_string(offer.image_bytes);
  if (!download.delta_used && offer.delta_from[0] != '\0')
    tally += std::string(" delta_reason=\"") + download.delta_reason + "\"";
  event("download " + tally);
  say("download: " + tally);
  if (download.canceled) {
    say("download: stopped; the partial file is kept for the next try");
    return 4;
  }
  if (status != HVU_OK) {
    std::fprintf(stderr, "holvirac-test-app: downloading the update failed: %s\n", error.message);
    return 1;
  }
  say(std::string("download: verified, in ") + download.directory);
  return 0;
}

// Watches the job through the library until "prepared" (its version) or the end of the run.
std::optional<std::string> watchedUntilPrepared(const std::string& jobDirectory) {
  hvu_state state{};
  std::string told;
  hvu_error error;
  auto giveUp = Clock::now() + kPreparedWait;
  while (Clock::now() < giveUp) {
    if (hvu_wait_state(jobDirectory.c_str(), &state, &state, 1000, &error) == HVU_FAILED) {
      event(std::string("watch failed: ") + error.message);
      return std::nullopt;
    }
    if (state.phase[0] != '\0' && told != state.phase) {
      told = state.phase;
      say("status: " + told);
    }
    if (state.prepared) return std::string(state.version);
    if (state.failed || !state.exists || state.ended) {
      const std::string why = state.failed ? state.error : state.message;
      event(std::string("error seen: ") + why);
      say(std::string("error: ") + why);
      return std::nullopt;
    }
  }
  event("prepared not seen");
  return std::nullopt;
}

// The running application's whole update through the library: check, download, job,
// bootstrap, watch, hand-off.
int playFeedUpdate(int argc, char** argv, const std::string& version) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s --update-from-feed BOOTSTRAP DATA FEED-URL CA-FILE\n", argv[0]);
    return 2;
  }
  const std::string bootstrapPath = argv[2], data = argv[3], feedUrl = argv[4], caFile = argv[5];
  hvu_offer offer;
  if (int status = checked(data, feedUrl, caFile, version, offer); status != 0) return status;
  hvu_download download;
  if (int status = downloaded(data, caFile, offer, download); status != 0) return status;

  const std::string bundle = bundleOf(argv[0]);
  hvu_job job;
  hvu_error error;
  if (hvu_create_job_from_download(data.c_str(), bundle.c_str(), download.directory, &job,
                                   &error) != HVU_OK) {
    event(std::string("create job failed: ") + error.message);
    std::fprintf(stderr, "holvirac-test-app: making the job failed: %s\n", error.message);
    return 1;
  }
  event(std::string("job created id=") + job.id);
  int64_t pid = 0;
  if (hvu_start_bootstrap(bootstrapPath.c_str(), job.directory, &pid, &error) != HVU_OK) {
    event(std::string("start bootstrap failed: ") + error.message);
    std::fprintf(stderr, "holvirac-test-app: starting the bootstrap failed: %s\n", error.message);
    return 1;
  }
  event("bootstrap started pid=" + std::to_string(pid) + " id=" + job.id);
  say("job: " + std::string(job.directory) + ", bootstrap started");

  auto target = watchedUntilPrepared(job.directory);
  if (!target) return 1;
  event("prepared seen version=" + *target);
  if (hvu_hand_off(job.directory, &error) != HVU_OK) {
    event(std::string("commit write failed: ") + error.message);
    std::fprintf(stderr, "holvirac-test-app: hand-off failed: %s\n", error.message);
    return 1;
  }
  event("commit written version=" + *target);
  say("commit written: " + *target + "; quitting so that the bootstrap can swap");
  return 0;
}

int play(int argc, char** argv, const std::string& version) {
  if (argc < 2) return 0;
  std::string_view first = argv[1];
  if (first == "--play-parent") {
    if (argc != 3) {
      std::fprintf(stderr, "usage: %s --play-parent JOBDIR\n", argv[0]);
      return 2;
    }
    return playParent(argv[2]);
  }
  if (first == "--update") return playUpdate(argc, argv);
  if (first == "--update-from-feed") return playFeedUpdate(argc, argv, version);
  hvu_launch launch;
  hvu_classify_launch(argc, argv, &launch);
  if (launch.kind == HVU_LAUNCH_TICKET) return playTicket(launch.id, version);
  if (launch.kind == HVU_LAUNCH_ROLLBACK) return playRollback(version);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string version = ownVersion(argc > 0 ? argv[0] : "");
  std::string args;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) args += '|';
    args += argv[i];
  }
  logLine("start pid=" + std::to_string(::getpid()) + " version=" + version +
          " cwd=" + workingDirectory() + " args=" + args);
  if (envText("HOLVIRAC_TEST_DESCRIBE") == "1") event(described() + " args=" + args);
  int code = play(argc, argv, version);
  event("exiting code=" + std::to_string(code));
  return code;
}
