// The download over HTTPS from nginx and from the fault server on 127.0.0.1, through the
// shipped transport. Every case ends within the test's own bound, with the image whole and
// verified or with a clear error, a partial file that holds only a prefix of the image,
// and nothing that looks complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download_support.h"
#include "support/https_server.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;

constexpr std::int64_t kSize = 1200000;

struct downloadOutcome {
  hvu_status status = HVU_FAILED;
  std::string error;
  hvu_download result{};
};

// One download, bounded by the test itself: one still running after 60 s fails the test
// and is then canceled, so that the test ends.
downloadOutcome bounded(downloadCall& call) {
  downloadOutcome outcome;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread worker([&] {
    hvu_error error{};
    outcome.status = call.run(outcome.result, error);
    outcome.error = error.message;
    std::lock_guard hold(mutex);
    done = true;
    changed.notify_all();
  });
  {
    std::unique_lock hold(mutex);
    if (!changed.wait_for(hold, std::chrono::seconds(60), [&] { return done; })) {
      ADD_FAILURE() << "download still running after 60 s";
      __atomic_store_n(&call.cancel, 1, __ATOMIC_RELEASE);
    }
  }
  worker.join();
  return outcome;
}

void expectConsistent(const downloadOutcome& outcome, const signedRelease& release) {
  const std::string directory = outcome.result.directory;
  ASSERT_FALSE(directory.empty());
  if (outcome.status == HVU_OK) {
    EXPECT_EQ(readFile(directory + "/update.dmg"), release.image);
    EXPECT_TRUE(exists(directory + "/complete"));
    EXPECT_FALSE(exists(directory + "/update.dmg.partial"));
    return;
  }
  EXPECT_FALSE(exists(directory + "/update.dmg"));
  EXPECT_FALSE(exists(directory + "/complete"));
  if (exists(directory + "/update.dmg.partial")) {
    const std::string partial = readFile(directory + "/update.dmg.partial");
    EXPECT_EQ(partial, release.image.substr(0, partial.size())) << "partial is no prefix";
  }
}

TEST(DownloadServers, RealServersThatBehaveOrNot) {
  const publishedRelease served("table");
  const std::string faults = faultServerUrl();
  const std::string port = faults.substr(faults.rfind(':') + 1);
  const std::string cutAtHalf = served.faultFile("?cut=600000");
  const std::string gaveUp3 = "gave up after 3 attempts: image: ";
  struct row {
    const char* name;
    std::vector<std::vector<std::string>> mirrors;
    hvu_status status;
    std::string error;
    int attempts;
    std::int64_t received;  // -1: not compared
    int attemptsAllowed = 3;
  };
  const row rows[] = {
      {"nginx, whole image", {served.onNginx()}, HVU_OK, "", 1, kSize},
      {"two mirrors, the first failing",
       {served.onNginx(served.name + "-missing"), served.onNginx()},
       HVU_OK,
       "",
       2,
       kSize},
      {"cut at three points, resumed each time",
       {served.faultImage(served.faultFile("?cut=300000,700000,1000000"))},
       HVU_OK,
       "",
       4,
       kSize,
       5},
      {"503 with Retry-After, then served",
       {served.faultImage(served.faultFile("?unavailable=1&retry_after=1&key=" + served.name))},
       HVU_OK,
       "",
       2,
       kSize},
      {"503 asking for an hour, waited only the cap",
       {served.faultImage(
           served.faultFile("?unavailable=1&retry_after=3600&key=cap-" + served.name))},
       HVU_OK,
       "",
       2,
       kSize},
      {"range answered with 200 restarts",
       {served.faultImage(cutAtHalf), served.faultImage(served.faultFile("?range=ignore"))},
       HVU_OK,
       "",
       2,
       600000 + kSize},
      // A wrong range changes nothing: the partial file is continued from the first mirror.
      {"wrong start in Content-Range is refused, the partial kept",
       {served.faultImage(cutAtHalf), served.faultImage(served.faultFile("?range=wrong-start"))},
       HVU_OK,
       "",
       3,
       kSize,
       4},
      {"wrong total in Content-Range is refused, the partial kept",
       {served.faultImage(cutAtHalf), served.faultImage(served.faultFile("?range=wrong-total"))},
       HVU_OK,
       "",
       3,
       kSize,
       4},
      // An ETag no If-Range may carry is not kept: the resume on nginx is tied to the date.
      {"ETag with a carriage return, then nginx",
       {served.faultImage(served.faultFile("?cut=600000&etag_hex=2261"
                                           "0d"
                                           "58"
                                           "2d"
                                           "493a"
                                           "31"
                                           "22")),
        served.onNginx()},
       HVU_OK,
       "",
       2,
       kSize},
      {"ETag of 2000 bytes, then nginx",
       {served.faultImage(
            served.faultFile("?cut=600000&etag_hex=22" + std::string(4000, '6') + "22")),
        served.onNginx()},
       HVU_OK,
       "",
       2,
       kSize},
      {"one byte too long, with a length",
       {served.faultImage(served.faultFile("?extra=1"))},
       HVU_FAILED,
       gaveUp3 + "Content-Length 1200001 where the signed size is 1200000 from " + faults +
           served.faultFile("?extra=1"),
       3,
       0},
      // The image's bytes are all there: hashed in this call, not asked for again.
      {"one byte too long, without a length",
       {served.faultImage(served.faultFile("?extra=1&length=0"))},
       HVU_OK,
       "",
       1,
       kSize},
      {"truncated",
       {served.faultImage("/truncated?size=1200000&sent=600000")},
       HVU_FAILED,
       gaveUp3 + "GET " + faults +
           "/truncated?size=1200000&sent=600000: transfer closed with 600000 bytes remaining to "
           "read",
       3,
       3 * 600000},
      {"stall",
       {served.faultImage("/stall?when=headers&seconds=30")},
       HVU_FAILED,
       gaveUp3 + "GET " + faults +
           "/stall?when=headers&seconds=30: header block not complete within 500 ms",
       3,
       0},
      {"redirect to http://",
       {served.faultImage("/redirect-http?path=bytes")},
       HVU_FAILED,
       gaveUp3 + "GET " + faults + "/redirect-http?path=bytes: redirected to http://127.0.0.1:" +
           port + "/bytes, refused, only https:// is followed",
       3,
       0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir data;
    downloadCall call(data.path, served.release, r.mirrors);
    call.request.attempts = r.attemptsAllowed;
    call.request.stall_timeout_ms = 500;
    const downloadOutcome outcome = bounded(call);
    EXPECT_EQ(outcome.status, r.status);
    EXPECT_EQ(outcome.error, r.error);
    EXPECT_EQ(outcome.result.attempts, r.attempts);
    if (r.received >= 0) {
      EXPECT_EQ(outcome.result.received, r.received);
    }
    expectConsistent(outcome, served.release);
  }
}

// Stops a download from another thread once half the image is there: the progress
// callback waits until the flag is set, so the stop lands at the same place on every run.
struct halfway {
  volatile int* flag = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  bool half = false;
  bool set = false;

  static void reached(void* context, int64_t bytes, int64_t total) {
    auto& self = *static_cast<halfway*>(context);
    if (bytes * 2 < total) return;
    std::unique_lock hold(self.mutex);
    if (self.half) return;
    self.half = true;
    self.changed.notify_all();
    self.changed.wait_for(hold, std::chrono::seconds(30), [&] { return self.set; });
  }

  void cancelWhenReached() {
    std::unique_lock hold(mutex);
    changed.wait_for(hold, std::chrono::seconds(30), [&] { return half; });
    __atomic_store_n(flag, 1, __ATOMIC_RELEASE);
    set = true;
    changed.notify_all();
  }
};

// A download stopped half-way continues where it stopped, unless the file on the server
// changed meanwhile (nginx then gives it another ETag), when it starts again from zero.
TEST(DownloadServers, ResumeAfterAStopContinuesUnlessTheFileChanged) {
  struct row {
    const char* name;
    bool changeFile;
  };
  for (const row& r : {row{"same file", false}, row{"file changed on the server", true}}) {
    SCOPED_TRACE(r.name);
    const publishedRelease served(r.changeFile ? "changed" : "same");
    TempDir data;
    downloadCall first(data.path, served.release, {served.onNginx()});
    halfway stop;
    stop.flag = &first.cancel;
    first.request.progress_context = &stop;
    first.request.progress = halfway::reached;
    std::thread canceller([&] { stop.cancelWhenReached(); });
    const downloadOutcome stopped = bounded(first);
    canceller.join();
    ASSERT_EQ(stopped.status, HVU_FAILED);
    EXPECT_EQ(stopped.error, "download canceled");
    expectConsistent(stopped, served.release);
    const auto kept = static_cast<std::int64_t>(
        readFile(std::string(stopped.result.directory) + "/update.dmg.partial").size());
    EXPECT_GT(kept, 0);

    if (r.changeFile) {
      const struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 100, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (served.root + "/image.dmg").c_str(), later, 0), 0);
    }
    downloadCall second(data.path, served.release, {served.onNginx()});
    const downloadOutcome resumed = bounded(second);
    ASSERT_EQ(resumed.status, HVU_OK) << resumed.error;
    // Bytes a 200 threw away were not continued.
    EXPECT_EQ(resumed.result.resumed_from, r.changeFile ? 0 : kept);
    EXPECT_EQ(resumed.result.received, r.changeFile ? kSize : kSize - kept);
    expectConsistent(resumed, served.release);
  }
}

// A manifest that fails on one mirror is asked of the next; the download is refused only
// when no mirror gives one that verifies and names the offered release, with each reason.
TEST(DownloadServers, ManifestThatFailsOnOneMirrorIsAskedOfTheNext) {
  const publishedRelease served("manifests");
  const std::string badSignature = served.root + "-bad";
  const std::string otherRelease = served.root + "-other";
  const signedRelease newer = makeRelease("1.2.0", kSize);
  std::filesystem::create_directories(badSignature);
  std::filesystem::create_directories(otherRelease);
  std::string signature = served.release.signature;
  signature[0] = static_cast<char>(signature[0] ^ 1);
  writeFile(badSignature + "/manifest.json", served.release.manifest);
  writeFile(badSignature + "/manifest.sig", signature);
  writeFile(otherRelease + "/manifest.json", newer.manifest);
  writeFile(otherRelease + "/manifest.sig", newer.signature);
  const auto bad = served.onNginx(served.name + "-bad");
  const auto other = served.onNginx(served.name + "-other");
  // The good manifest, answered 503 (Retry-After 0) twice first.
  auto flaky = served.onNginx();
  flaky[0] = faultServerUrl() + "/file/" + served.name +
             "/manifest.json?unavailable=2&retry_after=0&key=flaky-" + served.name;
  struct row {
    const char* name;
    std::vector<std::vector<std::string>> mirrors;
    hvu_status status;
    std::string error;
    int attempts = 0;  // 0: the default
  };
  const row rows[] = {
      {"bad signature, then a good mirror", {bad, served.onNginx()}, HVU_OK, ""},
      {"another release, then a good mirror", {other, served.onNginx()}, HVU_OK, ""},
      // A refused mirror is not asked again, and what is not asked costs no attempt: four
      // requests, the good mirror's third one answered.
      {"another release, then a mirror unavailable twice", {other, flaky}, HVU_OK, "", 4},
      {"no mirror gives one",
       {bad, other},
       HVU_REFUSED,
       "no mirror gave a manifest of this release: manifest from " + bad[0] +
           ": update signature invalid; manifest from " + other[0] +
           ": signed version 1.2.0 is not the offered 1.1.0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir data;
    downloadCall call(data.path, served.release, r.mirrors);
    if (r.attempts > 0) call.request.attempts = r.attempts;
    const downloadOutcome outcome = bounded(call);
    EXPECT_EQ(outcome.status, r.status);
    EXPECT_EQ(outcome.error, r.error);
    expectConsistent(outcome, served.release);
  }
  std::filesystem::remove_all(badSignature);
  std::filesystem::remove_all(otherRelease);
}

// A mirror that serves other bytes of the signed size does not deny the others: the image
// is asked again, from zero, of the mirrors that did not serve it.
TEST(DownloadServers, ImageThatFailsItsDigestOnOneMirrorIsAskedOfTheNext) {
  const publishedRelease served("digests");
  const std::string otherRoot = served.root + "-other";
  std::filesystem::create_directories(otherRoot);
  writeFile(otherRoot + "/image.dmg", deterministicBytes(kSize, 5));
  const std::string other = "/file/" + served.name + "-other/image.dmg?etag=changing";
  const std::string otherSha =
      "image digest mismatch: signed " + served.release.sha256 + ", received ";
  struct row {
    const char* name;
    std::vector<std::vector<std::string>> mirrors;
    hvu_status status;
    int attempts;
  };
  const row rows[] = {
      {"other bytes, then a good mirror", {served.faultImage(other), served.onNginx()}, HVU_OK, 2},
      {"other bytes on every mirror",
       {served.faultImage(other), served.faultImage(other + "&mirror=2")},
       HVU_FAILED,
       2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir data;
    downloadCall call(data.path, served.release, r.mirrors);
    const downloadOutcome outcome = bounded(call);
    EXPECT_EQ(outcome.status, r.status);
    if (r.status != HVU_OK) {
      EXPECT_TRUE(outcome.error.starts_with(otherSha)) << outcome.error;
    }
    EXPECT_EQ(outcome.result.attempts, r.attempts);
    EXPECT_EQ(outcome.result.resumed_from, 0);
    expectConsistent(outcome, served.release);
  }
  std::filesystem::remove_all(otherRoot);
}

// The window bounds the whole call: an image trickled at 50 bytes a second is given up
// when it passes, not hours later, and the message says why.
TEST(DownloadServers, WindowEndsAnAttemptInProgress) {
  const publishedRelease served("window");
  TempDir data;
  downloadCall call(data.path, served.release,
                    {served.faultImage("/slow-body?size=1200000&every=0.02")});
  call.request.retry_window_ms = 1500;
  const downloadOutcome outcome = bounded(call);
  EXPECT_EQ(outcome.status, HVU_FAILED);
  // The transport's own deadline, which the window sets, may be what ended the attempt: it
  // is then named after the window.
  EXPECT_TRUE(
      outcome.error.starts_with("gave up after 1 attempt: download window of 1500 ms passed"))
      << outcome.error;
  EXPECT_EQ(outcome.result.attempts, 1);
  expectConsistent(outcome, served.release);
}

}  // namespace
