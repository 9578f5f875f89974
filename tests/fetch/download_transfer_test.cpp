// The download against servers that behave and servers that do not: every case ends, with
// the image whole and verified or with a clear error, a partial file that holds only a
// prefix of the image, and nothing that looks complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "download_support.h"
#include "support/fixtures.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;

constexpr std::int64_t kSize = 1200000;

struct DownloadTest : ::testing::Test {
  TempDir temp;
  std::string data = temp.path + "/data";
  signedRelease release = makeRelease("1.1.0", kSize);
  releaseServer server;

  void SetUp() override {
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    server.publish(release);
  }
  std::string directory() const { return data + "/updates/downloads/1.1.0-" + release.sha256; }
  std::string file(const std::string& name) const { return directory() + "/" + name; }

  // Whatever a download that did not finish leaves: no final image, no record of a complete
  // download, and a partial file that is a prefix of the image.
  void expectNothingComplete() const {
    EXPECT_FALSE(exists(file("update.dmg")));
    EXPECT_FALSE(exists(file("complete")));
    if (exists(file("update.dmg.partial"))) {
      const std::string partial = readFile(file("update.dmg.partial"));
      EXPECT_EQ(partial, release.image.substr(0, partial.size())) << "partial is no prefix";
    }
  }

  void expectComplete(const hvu_download& result) const {
    EXPECT_STREQ(result.directory, directory().c_str());
    EXPECT_EQ(readFile(file("update.dmg")), release.image);
    EXPECT_EQ(readFile(file("manifest.json")), release.manifest);
    EXPECT_EQ(readFile(file("manifest.sig")), release.signature);
    EXPECT_TRUE(exists(file("complete")));
    EXPECT_FALSE(exists(file("update.dmg.partial")));
    EXPECT_FALSE(exists(file("validator")));
  }
};

// The hostile servers of the real-server table, download_servers_test.cpp, play the rest;
// these answers come only from a transport that is not libcurl.
TEST_F(DownloadTest, AnswersOnlyAnotherTransportGives) {
  const std::string url = server.url("image.dmg");
  const std::string gaveUp = "gave up after 3 attempts: image: ";
  struct row {
    const char* name;
    std::vector<serve> script;
    hvu_status status;
    std::string error;
    int imageRequests;
    std::int64_t received;
  };
  const row rows[] = {
      {"body ends short of its length without an error",
       {serve::truncated, serve::truncated, serve::truncated},
       HVU_FAILED,
       gaveUp + "body ended at 1199000 of 1200000 bytes from " + url,
       3,
       kSize - 1000},
      {"compressed answer",
       {serve::gzip, serve::gzip, serve::gzip},
       HVU_FAILED,
       gaveUp + "Content-Encoding gzip from " + url,
       3,
       0},
      {"encoding with a terminal escape sequence",
       {serve::escapeEncoding, serve::escapeEncoding, serve::escapeEncoding},
       HVU_FAILED,
       gaveUp + "Content-Encoding \\x1b]0;owned\\x07\\x1b[2J from " + url,
       3,
       0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir fresh;
    data = fresh.path;
    server.requests.clear();
    server.script = r.script;
    downloadCall call(data, release, server);
    hvu_download result{};
    hvu_error error{};
    EXPECT_EQ(call.run(result, error), r.status);
    EXPECT_EQ(error.message, r.error);
    EXPECT_EQ(server.imageRequests(), r.imageRequests);
    EXPECT_EQ(result.attempts, r.imageRequests);
    EXPECT_EQ(result.received, r.received);
    expectNothingComplete();
  }
}

TEST_F(DownloadTest, ResumeSendsTheRangeTiedToTheValidator) {
  server.script = {serve::cutAfterHalf};
  downloadCall call(data, release, server);
  hvu_download result{};
  hvu_error error{};
  ASSERT_EQ(call.run(result, error), HVU_OK) << error.message;
  const auto& requests = server.requests;
  ASSERT_EQ(requests.size(), 4u);  // manifest, signature, image twice
  EXPECT_TRUE(requests[2].has("Accept-Encoding: identity"));
  for (const std::string& header : requests[2].headers)
    for (const char* name : {"Range:", "If-Range:"})
      EXPECT_NE(strncasecmp(header.c_str(), name, std::strlen(name)), 0)
          << "the first request asks for the whole image: " << header;
  EXPECT_TRUE(requests[3].has("Accept-Encoding: identity"));
  EXPECT_TRUE(requests[3].has("Range: bytes=600000-"));
  EXPECT_TRUE(requests[3].has("If-Range: \"one\""));
}

TEST_F(DownloadTest, DigestMismatchRemovesThePartialAndNamesBothDigests) {
  const signedRelease other = makeRelease("1.1.0", kSize, 7);
  server.image = other.image;
  downloadCall call(data, release, server);
  hvu_download result{};
  hvu_error error{};
  EXPECT_EQ(call.run(result, error), HVU_FAILED);
  EXPECT_EQ(std::string(error.message),
            "image digest mismatch: signed " + release.sha256 + ", received " + other.sha256);
  EXPECT_FALSE(exists(file("update.dmg.partial")));
  EXPECT_FALSE(exists(file("validator")));
  expectNothingComplete();
}

// A signed manifest of another release, served where this offer's should be, is refused
// before a single request for the image.
TEST_F(DownloadTest, SignedManifestOfAnotherReleaseIsRefusedBeforeTheImage) {
  // A URL with a terminal escape in it is named escaped.
  server.base = "https://updates.example/\x1b]0;t\x07";
  const std::string head = "manifest from https://updates.example/\\x1b]0;t\\x07/manifest.json: ";
  signedRelease badSignature = release;
  badSignature.signature[0] = static_cast<char>(badSignature.signature[0] ^ 1);
  const signedRelease newer = makeRelease("1.2.0", kSize);
  const signedRelease otherImage = makeRelease("1.1.0", kSize, 3);
  const signedRelease otherSize = makeRelease("1.1.0", kSize + 1);
  struct row {
    const char* name;
    const signedRelease& served;
    std::string error;
  };
  const row rows[] = {
      {"another version", newer, head + "signed version 1.2.0 is not the offered 1.1.0"},
      {"another image", otherImage,
       head + "signed image SHA-256 " + otherImage.sha256 + " is not the offered " +
           release.sha256},
      {"another size", otherSize, head + "signed image size 1200001 is not the offered 1200000"},
      {"signature of other bytes", badSignature, head + "update signature invalid"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    server.requests.clear();
    server.publish(r.served);
    downloadCall call(data, release, server);
    hvu_download result{};
    hvu_error error{};
    EXPECT_EQ(call.run(result, error), HVU_REFUSED);
    EXPECT_EQ(error.message, r.error);
    EXPECT_EQ(server.imageRequests(), 0);
    EXPECT_FALSE(exists(file("update.dmg.partial")));
    expectNothingComplete();
  }
}

// A cancel keeps the partial file; the next call continues it, unless the file on the
// server changed meanwhile (another ETag), when it starts again from zero.
TEST_F(DownloadTest, CanceledDownloadResumesOnTheNextCall) {
  struct row {
    const char* name;
    std::string etagOnResume;
    bool continued;
  };
  const row rows[] = {{"same file", "\"one\"", true},
                      {"file changed on the server", "\"two\"", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir fresh;
    data = fresh.path;
    server.etag = "\"one\"";
    server.requests.clear();
    downloadCall first(data, release, server);
    first.request.progress = [](void* context, int64_t bytes, int64_t total) {
      if (bytes * 2 >= total)
        __atomic_store_n(static_cast<volatile int*>(context), 1, __ATOMIC_RELEASE);
    };
    first.request.progress_context = const_cast<int*>(&first.cancel);
    hvu_download result{};
    hvu_error error{};
    ASSERT_EQ(first.run(result, error), HVU_FAILED);
    EXPECT_STREQ(error.message, "download canceled");
    EXPECT_EQ(result.canceled, 1);
    expectNothingComplete();
    const auto kept = static_cast<std::int64_t>(readFile(file("update.dmg.partial")).size());
    EXPECT_GE(kept * 2, kSize);
    EXPECT_LT(kept, kSize);

    server.etag = r.etagOnResume;
    downloadCall second(data, release, server);
    hvu_download resumed{};
    ASSERT_EQ(second.run(resumed, error), HVU_OK) << error.message;
    // Bytes a 200 threw away were not continued.
    EXPECT_EQ(resumed.resumed_from, r.continued ? kept : 0);
    EXPECT_EQ(resumed.received, r.continued ? kSize - kept : kSize);
    EXPECT_TRUE(server.requests.back().has("Range: bytes=" + std::to_string(kept) + "-"));
    expectComplete(resumed);
  }
}

// The kept part is hashed while the rest is asked for: a cancel that comes while it is still
// being hashed keeps it as it was, and the call after continues it.
TEST_F(DownloadTest, CancelWhileTheKeptPartIsHashedKeepsIt) {
  struct cut {
    volatile int* cancel;
    std::int64_t at;
  };
  const auto cancelAt = [](downloadCall& call, cut& where) {
    where.cancel = &call.cancel;
    call.request.progress = [](void* context, int64_t bytes, int64_t) {
      auto& where = *static_cast<cut*>(context);
      if (bytes >= where.at) __atomic_store_n(where.cancel, 1, __ATOMIC_RELEASE);
    };
    call.request.progress_context = &where;
  };
  downloadCall first(data, release, server);
  cut half{nullptr, kSize / 2};
  cancelAt(first, half);
  hvu_download result{};
  hvu_error error{};
  ASSERT_EQ(first.run(result, error), HVU_FAILED);
  const std::string kept = readFile(file("update.dmg.partial"));
  ASSERT_GE(kept.size() * 2, std::size_t(kSize));

  // The first progress report, before any request, gives the kept bytes.
  downloadCall second(data, release, server);
  cut atOnce{nullptr, 0};
  cancelAt(second, atOnce);
  server.requests.clear();
  EXPECT_EQ(second.run(result, error), HVU_FAILED);
  EXPECT_STREQ(error.message, "download canceled");
  EXPECT_EQ(result.canceled, 1);
  EXPECT_EQ(result.resumed_from, std::int64_t(kept.size()));
  EXPECT_EQ(readFile(file("update.dmg.partial")), kept);

  // What the directory holds of the manifest and signature is kept only when it is the same.
  writeFile(file("manifest.sig"), "another signature", 0600);
  downloadCall third(data, release, server);
  ASSERT_EQ(third.run(result, error), HVU_OK) << error.message;
  EXPECT_EQ(result.resumed_from, std::int64_t(kept.size()));
  EXPECT_EQ(result.received, kSize - std::int64_t(kept.size()));
  expectComplete(result);
}

// A call that stops leaves the running digest of the kept bytes beside the partial file,
// and the next call continues from it rather than hashing them again. A state that does
// not hold (garbled, bound to another file, of other bytes) costs at most a download; one
// planted to match bytes other than the file's lets the download finish, and the hand-over,
// which hashes the image whole, refuses it: wrong bytes are never handed over.
TEST_F(DownloadTest, KeptDigestStateIsContinuedAndNeverHandsOverWrongBytes) {
  const std::string app = makeBundle(temp.path + "/Applications/Holvirac.app", "1.0.0");
  struct row {
    const char* name;
    std::function<void(const std::string& partial, std::string& state)> plant;
    bool handedOver;  // the second call's image is handed over
  };
  // The fields of a state: sha256-state 1 DEVICE INODE LENGTH MODIFIED HASHED STATE TAIL.
  const auto field = [](std::string& state, int index, const std::string& value) {
    std::size_t from = 0;
    for (int i = 0; i < index; ++i) from = state.find(' ', from) + 1;
    state.replace(from, state.find_first_of(" \n", from) - from, value);
  };
  const row rows[] = {
      {"the state as the call left it", [](const std::string&, std::string&) {}, true},
      {"garbled", [](const std::string&, std::string& state) { state = "\x01\xff garbled\n"; },
       true},
      {"bound to another length",
       [&](const std::string&, std::string& state) { field(state, 4, "1"); }, true},
      {"the state of other bytes",
       [&](const std::string&, std::string& state) { field(state, 7, std::string(64, '5')); },
       true},
      {"the right state over other kept bytes",
       [](const std::string& partial, std::string&) {
         struct stat before;
         ASSERT_EQ(::stat(partial.c_str(), &before), 0);
         const int fd = ::open(partial.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "X", 1, 0), 1);
         ::close(fd);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, partial.c_str(), times, 0), 0);
       },
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(shell("rm -rf '" + data + "/updates/downloads'"), 0);
    downloadCall first(data, release, server);
    first.request.progress = [](void* context, int64_t bytes, int64_t total) {
      if (bytes * 2 >= total)
        __atomic_store_n(static_cast<volatile int*>(context), 1, __ATOMIC_RELEASE);
    };
    first.request.progress_context = const_cast<int*>(&first.cancel);
    hvu_download result{};
    hvu_error error{};
    ASSERT_EQ(first.run(result, error), HVU_FAILED);
    EXPECT_STREQ(error.message, "download canceled");
    const auto kept = static_cast<std::int64_t>(readFile(file("update.dmg.partial")).size());
    std::string state = readFile(file("partial.sha256-state"));
    ASSERT_TRUE(state.starts_with("sha256-state 1 ")) << state;
    r.plant(file("update.dmg.partial"), state);
    writeFile(file("partial.sha256-state"), state, 0600);

    downloadCall second(data, release, server);
    ASSERT_EQ(second.run(result, error), HVU_OK) << error.message;
    EXPECT_FALSE(exists(file("partial.sha256-state")));
    hvu_job job{};
    const hvu_status handOver =
        hvu_create_job_from_download(data.c_str(), app.c_str(), result.directory, &job, &error);
    if (r.handedOver) {
      ASSERT_EQ(handOver, HVU_OK) << error.message;
      EXPECT_EQ(readFile(std::string(job.directory) + "/update.dmg"), release.image);
      ASSERT_EQ(shell("rm -rf '" + std::string(job.directory) + "'"), 0);
      continue;
    }
    // The state was taken up: the rest alone was fetched and the digest matched.
    EXPECT_EQ(result.resumed_from, kept);
    EXPECT_EQ(result.received, kSize - kept);
    EXPECT_NE(handOver, HVU_OK);
    EXPECT_STREQ(error.message, "download record does not match its files");
    // The next call finds the image it recorded wrong, and fetches it again.
    downloadCall third(data, release, server);
    ASSERT_EQ(third.run(result, error), HVU_OK) << error.message;
    expectComplete(result);
  }
}

TEST_F(DownloadTest, MirrorsAreTriedInOrder) {
  server.mirrorBase = "https://mirror.example";
  downloadCall call(data, release, server);
  const std::string mirror[] = {server.mirrorBase + "/manifest.json",
                                server.mirrorBase + "/manifest.sig",
                                server.mirrorBase + "/image.dmg"};
  call.sources.insert(call.sources.begin(),
                      {mirror[0].c_str(), mirror[1].c_str(), mirror[2].c_str()});
  call.refresh();
  hvu_download result{};
  hvu_error error{};
  ASSERT_EQ(call.run(result, error), HVU_OK) << error.message;
  std::vector<std::string> urls;
  for (const auto& request : server.requests) urls.push_back(request.url);
  EXPECT_EQ(urls, (std::vector<std::string>{mirror[0], server.url("manifest.json"),
                                            server.url("manifest.sig"), mirror[2],
                                            server.url("image.dmg")}));
  expectComplete(result);
}

// No request starts once the next wait would pass the window, whatever the count allows.
TEST_F(DownloadTest, RetryWindowEndsTheRetries) {
  server.mirrorBase = server.base;  // every request is answered 404
  downloadCall call(data, release, server);
  call.request.attempts = 50;
  call.request.retry_window_ms = 100;  // shorter than the first backoff
  hvu_download result{};
  hvu_error error{};
  EXPECT_EQ(call.run(result, error), HVU_FAILED);
  EXPECT_EQ(std::string(error.message),
            "gave up after 1 attempt: manifest: HTTP 404 from " + server.url("manifest.json"));
  EXPECT_EQ(server.requests.size(), 1u);
  expectNothingComplete();
}

TEST_F(DownloadTest, CompleteDownloadIsReturnedWithoutFetching) {
  downloadCall call(data, release, server);
  hvu_download result{};
  hvu_error error{};
  ASSERT_EQ(call.run(result, error), HVU_OK) << error.message;
  server.requests.clear();
  ASSERT_EQ(call.run(result, error), HVU_OK) << error.message;
  EXPECT_TRUE(server.requests.empty());
  EXPECT_EQ(result.received, 0);
  expectComplete(result);
  // The hash of a complete download looks at the cancel flag: a call canceled before it
  // ends says so, and keeps the download for the next call.
  __atomic_store_n(&call.cancel, 1, __ATOMIC_RELEASE);
  EXPECT_EQ(call.run(result, error), HVU_FAILED);
  EXPECT_STREQ(error.message, "download canceled");
  EXPECT_EQ(result.canceled, 1);
  EXPECT_TRUE(server.requests.empty());
  expectComplete(result);
}

// While one download of a release runs, a second of the same release is turned away at
// once, as busy rather than failed.
TEST_F(DownloadTest, SecondDownloadOfTheSameReleaseIsTurnedAwayAsBusy) {
  struct nested {
    downloadCall* call = nullptr;
    hvu_status status = HVU_OK;
    std::string error;
    bool ran = false;
  };
  downloadCall outer(data, release, server);
  downloadCall inner(data, release, server);
  nested state;
  state.call = &inner;
  outer.request.progress_context = &state;
  outer.request.progress = [](void* context, int64_t, int64_t) {
    auto& state = *static_cast<nested*>(context);
    if (state.ran) return;
    state.ran = true;
    hvu_download result{};
    hvu_error error{};
    state.status = state.call->run(result, error);
    state.error = error.message;
  };
  hvu_download result{};
  hvu_error error{};
  ASSERT_EQ(outer.run(result, error), HVU_OK) << error.message;
  EXPECT_EQ(state.status, HVU_BUSY);
  EXPECT_EQ(state.error, "another download of this update is in progress");
  expectComplete(result);
}

TEST_F(DownloadTest, RequestsThatCannotBeDownloadedAreRefused) {
  struct row {
    const char* name;
    std::function<void(downloadCall&)> change;
    std::string error;
  };
  const row rows[] = {
      {"relative data directory", [](downloadCall& c) { c.dataDirectory = "data"; },
       "invalid data directory"},
      {"data directory reached through a link",
       [this](downloadCall& c) {
         ASSERT_EQ(::symlink(data.c_str(), (temp.path + "/link").c_str()), 0);
         c.dataDirectory = temp.path + "/link";
       },
       "invalid data directory"},
      {"data directory that is not there",
       [this](downloadCall& c) { c.dataDirectory = temp.path + "/none"; },
       "invalid data directory"},
      {"version that is no version", [](downloadCall& c) { c.version = "../1.1.0"; },
       "invalid version"},
      {"SHA-256 that is not hexadecimal", [](downloadCall& c) { c.sha256 = std::string(64, 'g'); },
       "invalid image SHA-256"},
      {"size below the smallest image", [](downloadCall& c) { c.size = 999999; },
       "invalid image size"},
      {"http:// source",
       [](downloadCall& c) {
         c.imageUrl = "http://updates.example/image.dmg";
         c.sources[0].image_url = c.imageUrl.c_str();
       },
       "not an https:// URL: http://updates.example/image.dmg"},
      {"no source", [](downloadCall& c) { c.sources.clear(); }, "no source to download from"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    server.requests.clear();
    downloadCall call(data, release, server);
    r.change(call);
    call.refresh();
    hvu_download result{};
    hvu_error error{};
    EXPECT_EQ(call.run(result, error), HVU_REFUSED);
    EXPECT_EQ(error.message, r.error);
    EXPECT_TRUE(server.requests.empty());
  }
  EXPECT_FALSE(exists(data + "/updates"));
}

// A partial file and validator as an earlier call leaves them.
void plant(const std::string& directory, const std::string& partial, const std::string& validator) {
  std::filesystem::create_directories(directory);
  writeFile(directory + "/update.dmg.partial", partial, 0600);
  if (!validator.empty()) writeFile(directory + "/validator", validator, 0600);
}

bool sentLineBreak(const recordedRequest& request) {
  for (const std::string& line : request.headers)
    if (line.find_first_of("\r\n") != std::string::npos) return true;
  return false;
}

// An answer that is not the image asked for changes nothing: the partial file and its
// validator stay as they were for a mirror that serves them right.
TEST_F(DownloadTest, RefusedAnswerLeavesThePartialAsItWas) {
  const std::string url = server.url("image.dmg");
  const std::string kept = release.image.substr(0, 500000);
  struct row {
    const char* name;
    serve how;
    std::string error;
  };
  const row rows[] = {
      {"a 22-byte page with its length", serve::portal,
       "Content-Length 22 where the signed size is 1200000 from " + url},
      {"a page without a length", serve::portalNoLength,
       "HTTP 200 without Content-Length answering a range from " + url},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    plant(directory(), kept, "\"one\"");
    server.script = {r.how, r.how, r.how};
    downloadCall call(data, release, server);
    hvu_download result{};
    hvu_error error{};
    EXPECT_EQ(call.run(result, error), HVU_FAILED);
    EXPECT_EQ(error.message, "gave up after 3 attempts: image: " + r.error);
    EXPECT_EQ(result.resumed_from, 500000);
    EXPECT_EQ(readFile(file("update.dmg.partial")), kept);
    EXPECT_EQ(readFile(file("validator")), "\"one\"");
    expectNothingComplete();
  }
  downloadCall call(data, release, server);
  hvu_download result{};
  hvu_error error{};
  ASSERT_EQ(call.run(result, error), HVU_OK) << error.message;
  EXPECT_EQ(result.received, kSize - 500000);
  expectComplete(result);
}

// A validator is kept only when it is a well-formed strong entity-tag or HTTP date of
// bounded length: anything else is never stored nor sent, and the next try starts again.
TEST_F(DownloadTest, ReceivedValidatorsAreKeptOnlyWhenWellFormed) {
  struct row {
    const char* name;
    std::string etag;
    bool continued;
  };
  const row rows[] = {
      {"strong entity-tag", "\"one\"", true},
      {"carriage return in it", "\"a\rRange: bytes=0-0\"", false},
      {"line feed in it", "\"a\nX-Injected: 1\"", false},
      {"over 1024 bytes", "\"" + std::string(1100, 'a') + "\"", false},
      {"weak", "W/\"one\"", false},
      {"not quoted", "one", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir fresh;
    data = fresh.path;
    server.etag = r.etag;
    server.requests.clear();
    server.script = {serve::cutAfterHalf};
    downloadCall call(data, release, server);
    hvu_download result{};
    hvu_error error{};
    ASSERT_EQ(call.run(result, error), HVU_OK) << error.message;
    ASSERT_EQ(server.requests.size(), 4u);
    EXPECT_FALSE(sentLineBreak(server.requests[3]));
    EXPECT_EQ(server.requests[3].has("If-Range: " + r.etag), r.continued);
    EXPECT_EQ(result.received, r.continued ? kSize : kSize + kSize / 2);
    expectComplete(result);
  }
}

// A validator file that cannot be read back, or does not read as a validator, is no
// validator: the download starts again from zero instead of failing on every call.
TEST_F(DownloadTest, KeptValidatorThatCannotBeUsedStartsAgain) {
  struct row {
    const char* name;
    std::function<void(const std::string&)> plantValidator;
  };
  const row rows[] = {
      {"over the cap", [](const std::string& at) { writeFile(at, std::string(2000, 'a'), 0600); }},
      {"with a line break", [](const std::string& at) { writeFile(at, "\"one\"\r\nX: 1", 0600); }},
      {"a directory", [](const std::string& at) { std::filesystem::create_directory(at); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir fresh;
    data = fresh.path;
    server.requests.clear();
    plant(directory(), release.image.substr(0, 500000), "");
    r.plantValidator(file("validator"));
    downloadCall call(data, release, server);
    hvu_download result{};
    hvu_error error{};
    ASSERT_EQ(call.run(result, error), HVU_OK) << error.message;
    EXPECT_FALSE(sentLineBreak(server.requests.back()));
    EXPECT_EQ(result.resumed_from, 0);
    EXPECT_EQ(result.received, kSize);
    expectComplete(result);
  }
}

// A partial file that is a hard link to a file elsewhere is never written through: it is
// replaced by a file of the download's own, and the file elsewhere stays as it was.
TEST_F(DownloadTest, NoWriteThroughAHardLink) {
  struct row {
    const char* name;
    const char* linkedName;
  };
  const row rows[] = {{"partial file", "update.dmg.partial"},
                      {"final image without its record", "update.dmg"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir fresh;
    data = fresh.path + "/data";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    const std::string outside = fresh.path + "/outside";
    const std::string snapshot = release.image.substr(0, 500000);
    writeFile(outside, snapshot, 0600);
    plant(directory(), "", "\"one\"");
    ::unlink(file("update.dmg.partial").c_str());
    ASSERT_EQ(::link(outside.c_str(), file(r.linkedName).c_str()), 0);
    downloadCall call(data, release, server);
    hvu_download result{};
    hvu_error error{};
    ASSERT_EQ(call.run(result, error), HVU_OK) << error.message;
    EXPECT_EQ(readFile(outside), snapshot);
    expectComplete(result);
  }
}

// Whatever another process left in place of the download's own files (a directory, a FIFO,
// a symbolic link to a file elsewhere) is replaced, never followed, opened or kept: the
// download completes and the file elsewhere stays as it was.
TEST_F(DownloadTest, ForeignEntriesInPlaceOfTheFilesAreReplaced) {
  struct row {
    const char* name;
    const char* entry;
    const char* kind;
  };
  const row rows[] = {
      {"directory at the partial file", "update.dmg.partial", "directory"},
      {"directory at the manifest", "manifest.json", "directory"},
      {"directory at the signature", "manifest.sig", "directory"},
      {"directory at the record", "complete", "directory"},
      {"directory at the record's next", "complete.next", "directory"},
      {"directory at the digest state", "partial.sha256-state", "directory"},
      {"FIFO at the partial file", "update.dmg.partial", "fifo"},
      {"FIFO at the validator", "validator", "fifo"},
      {"FIFO at the manifest", "manifest.json", "fifo"},
      {"FIFO at the record", "complete", "fifo"},
      {"link at the partial file", "update.dmg.partial", "symlink"},
      {"link at the manifest", "manifest.json", "symlink"},
      {"link at the final image", "update.dmg", "symlink"},
      {"FIFO at the digest state", "partial.sha256-state", "fifo"},
      {"link at the digest state", "partial.sha256-state", "symlink"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir fresh;
    data = fresh.path + "/data";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    const std::string outside = fresh.path + "/outside";
    const std::string snapshot = release.image.substr(0, 500000);
    writeFile(outside, snapshot, 0600);
    plant(directory(), snapshot, "\"one\"");
    const std::string at = file(r.entry);
    ::unlink(at.c_str());
    const std::string kind = r.kind;
    if (kind == "directory") {
      ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
      writeFile(at + "/inside", "x", 0600);
    } else if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0);
    }
    downloadCall call(data, release, server);
    hvu_download result{};
    hvu_error error{};
    ASSERT_EQ(call.run(result, error), HVU_OK) << error.message;
    EXPECT_EQ(readFile(outside), snapshot);
    expectComplete(result);
  }
}

// Another process that cuts the partial file while the image arrives: the download fails
// and keeps nothing, where before it hashed the bytes it meant to write and said complete.
TEST_F(DownloadTest, PartialCutByAnotherProcessIsNotComplete) {
  struct cutter {
    std::string path;
    bool done = false;
  };
  cutter cut{file("update.dmg.partial")};
  downloadCall call(data, release, server);
  call.request.progress_context = &cut;
  call.request.progress = [](void* context, int64_t bytes, int64_t total) {
    auto& cut = *static_cast<cutter*>(context);
    if (cut.done || bytes * 2 < total) return;
    cut.done = true;
    EXPECT_EQ(shell("truncate -s 0 '" + cut.path + "'"), 0);
  };
  hvu_download result{};
  hvu_error error{};
  EXPECT_EQ(call.run(result, error), HVU_FAILED);
  EXPECT_TRUE(std::string(error.message)
                  .starts_with(file("update.dmg.partial") + " was changed by another process"))
      << error.message;
  EXPECT_FALSE(exists(file("update.dmg.partial")));
  expectNothingComplete();
}

// A complete download whose image was replaced by other bytes of the same size is not
// returned as done: it is downloaded again.
TEST_F(DownloadTest, CompleteIsNotBelievedOnSize) {
  downloadCall call(data, release, server);
  hvu_download result{};
  hvu_error error{};
  ASSERT_EQ(call.run(result, error), HVU_OK) << error.message;
  std::string image = release.image;
  image[100] = static_cast<char>(image[100] ^ 1);
  writeFile(file("update.dmg"), image, 0600);
  server.requests.clear();
  ASSERT_EQ(call.run(result, error), HVU_OK) << error.message;
  EXPECT_EQ(server.imageRequests(), 1);
  EXPECT_EQ(result.received, kSize);
  expectComplete(result);
}

// A new download removes the downloads of other releases that no download holds, and
// what is left of a directory that was being made; one that is held stays.
TEST_F(DownloadTest, DownloadsOfOtherReleasesDoNotPileUp) {
  const std::string downloads = data + "/updates/downloads/";
  const std::string older = downloads + "1.0.9-" + std::string(64, 'a');
  const std::string newer = downloads + "1.2.0-" + std::string(64, 'b');
  const std::string making = downloads + ".making-1234-1.2.1-" + std::string(64, 'c');
  const std::string held = downloads + "1.3.0-" + std::string(64, 'd');
  for (const std::string& at : {older, newer, making, held}) {
    std::filesystem::create_directories(at);
    writeFile(at + "/update.dmg.partial", "bytes", 0600);
  }
  const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  downloadCall call(data, release, server);
  hvu_download result{};
  hvu_error error{};
  ASSERT_EQ(call.run(result, error), HVU_OK) << error.message;
  ::close(lock);
  EXPECT_FALSE(exists(older));
  EXPECT_FALSE(exists(newer));
  EXPECT_FALSE(exists(making));
  EXPECT_TRUE(exists(held + "/update.dmg.partial"));
  expectComplete(result);
}

}  // namespace
