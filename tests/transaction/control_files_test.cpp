#include "transaction/control_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace bootstrap {
namespace {

namespace fs = std::filesystem;
using testing_support::exists;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr char kId[] = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";

std::int64_t clockMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Matches `content` against `pattern`, whose one group is a millisecond count, and
// returns that count; -1 when it does not match.
std::int64_t millisIn(const std::string& content, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_match(content, match, std::regex(pattern))) return -1;
  return std::stoll(match[1].str());
}

// DATA/updates/mac/ID as the application prepares it.
class ControlFilesTest : public ::testing::Test {
 protected:
  ControlFilesTest() : data(tmp.path + "/data"), jobDir(data + "/updates/mac/" + kId) {
    fs::create_directories(jobDir);
  }

  TempDir tmp;
  std::string data;
  std::string jobDir;
};

TEST_F(ControlFilesTest, StatusRecordHoldsTheTimeOfEachWrite) {
  const std::string pattern =
      std::string(R"(\{"id":")") + kId + R"(","phase":"PHASE","sinceMs":([1-9][0-9]*)\})";
  std::int64_t previous = 0;
  // Each phase replaces the whole record, the shorter ones included.
  for (const char* phase : {"verifying", "mounting", "copying", "checking", "prepared"}) {
    SCOPED_TRACE(phase);
    const std::int64_t before = clockMillis();
    progress(jobDir, kId, phase);
    const std::int64_t after = clockMillis();
    const std::int64_t since = millisIn(readFile(jobDir + "/status.json"),
                                        std::regex_replace(pattern, std::regex("PHASE"), phase));
    EXPECT_GE(since, before);
    EXPECT_LE(since, after);
    EXPECT_GE(since, previous);
    previous = since;
    EXPECT_FALSE(exists(jobDir + "/status.json.next"));
  }
}

TEST_F(ControlFilesTest, StatusRecordEscapesMarkupCharacters) {
  progress(jobDir, "<a>&b", "verifying");
  EXPECT_GE(millisIn(readFile(jobDir + "/status.json"),
                     R"(\{"id":"\\u003ca\\u003e\\u0026b","phase":"verifying","sinceMs":(\d+)\})"),
            0);
}

TEST_F(ControlFilesTest, StatusWriteFailureIsDropped) {
  const std::string missing = tmp.path + "/missing";
  progress(missing, kId, "verifying");
  EXPECT_FALSE(exists(missing));
  // A directory in the record's place makes the rename fail after a complete write.
  fs::create_directory(jobDir + "/status.json");
  progress(jobDir, kId, "verifying");
  EXPECT_TRUE(fs::is_directory(jobDir + "/status.json"));
}

TEST_F(ControlFilesTest, FailureRecordShapes) {
  EXPECT_EQ(failureRecordPath(data), data + "/updates/mac/failure.json");
  EXPECT_EQ(failureRecordPath(data + "/"), data + "/updates/mac/failure.json");
  const std::string record = data + "/updates/mac/failure.json";

  writeStartupFailure(data, "2.14.0");
  EXPECT_EQ(readFile(record), R"({"reason":"startup_failed","version":"2.14.0"})");
  EXPECT_FALSE(exists(record + ".next"));

  // The later record replaces the earlier one whole.
  const std::int64_t before = clockMillis();
  writePreparationFailure(data, "2.15.0");
  const std::int64_t after = clockMillis();
  const std::int64_t at =
      millisIn(readFile(record),
               R"(\{"at":([1-9][0-9]*),"reason":"preparation_failed","version":"2.15.0"\})");
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_FALSE(exists(record + ".next"));

  writeStartupFailure(data, "1.0.0-<b>&");
  EXPECT_EQ(readFile(record),
            R"({"reason":"startup_failed","version":"1.0.0-\u003cb\u003e\u0026"})");
  EXPECT_FALSE(exists(jobDir + "/failure.json"));
}

TEST_F(ControlFilesTest, FailureRecordWriteFailureIsDropped) {
  const std::string bare = tmp.path + "/bare";
  fs::create_directory(bare);
  writeStartupFailure(bare, "2.14.0");
  writePreparationFailure(bare, "2.14.0");
  EXPECT_TRUE(fs::is_empty(bare));
}

TEST_F(ControlFilesTest, WriteMarkerHoldsExactlyTheVersion) {
  ASSERT_TRUE(writeMarker(jobDir, "prepared", "2.14.0"));
  EXPECT_EQ(readFile(jobDir + "/prepared"), "2.14.0");
  ASSERT_TRUE(writeMarker(jobDir, "accepted", "2.14.0-beta.10"));
  ASSERT_TRUE(writeMarker(jobDir, "accepted", "2.14.0"));
  EXPECT_EQ(readFile(jobDir + "/accepted"), "2.14.0");
  EXPECT_FALSE(exists(jobDir + "/accepted.next"));
}

TEST_F(ControlFilesTest, WriteMarkerFailureNamesTheTemporary) {
  const std::string missing = jobDir + "/missing";
  const auto result = writeMarker(missing, "prepared", "2.14.0");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "open " + missing + "/prepared.next: no such file or directory");
  EXPECT_FALSE(exists(missing));

  fs::create_directory(jobDir + "/accepted");
  const auto refused = writeMarker(jobDir, "accepted", "2.14.0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "rename " + jobDir + "/accepted.next " + jobDir + "/accepted: file exists");
}

TEST_F(ControlFilesTest, MarkerMatchesOnlyTheExactVersion) {
  const std::string v128(128, '7');
  const std::string v129(129, '7');
  struct row {
    const char* name;
    std::string target;
    std::string content;  // written as the marker unless `kind` says otherwise
    enum { file, none, directory } kind = file;
    bool matches = false;
  };
  const std::vector<row> rows = {
      {"exact", "2.14.0", "2.14.0", row::file, true},
      {"trailing newline", "2.14.0", "2.14.0\n"},
      {"leading space", "2.14.0", " 2.14.0"},
      {"terminating zero byte", "2.14.0", std::string("2.14.0\0", 7)},
      {"half written", "2.14.0", "2.1"},
      {"other case", "2.14.0-rc.1", "2.14.0-RC.1"},
      {"empty", "2.14.0", ""},
      {"128 bytes, equal", v128, v128, row::file, true},
      {"129 bytes, equal", v129, v129},
      {"129 bytes beginning with the target", v128, v128 + "7"},
      {"missing", "2.14.0", "", row::none},
      {"a directory", "2.14.0", "", row::directory},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = jobDir + "/commit";
    fs::remove_all(path);
    if (r.kind == row::file) writeFile(path, r.content);
    if (r.kind == row::directory) fs::create_directory(path);
    EXPECT_EQ(markerMatches(jobDir, "commit", r.target), r.matches);
  }
}

TEST_F(ControlFilesTest, CancelIsAnythingButAbsence) {
  const std::string cancel = jobDir + "/cancel";
  struct row {
    const char* name;
    std::string jobDirectory;
    void (*make)(const std::string& cancel);
    bool canceled;
  };
  const std::string fileAsJobDir = tmp.path + "/file";
  writeFile(fileAsJobDir, "");
  const row rows[] = {
      {"absent", jobDir, [](auto&) {}, false},
      {"job directory missing", tmp.path + "/missing", [](auto&) {}, false},
      {"empty file", jobDir, [](auto& at) { writeFile(at, ""); }, true},
      {"file with content", jobDir, [](auto& at) { writeFile(at, "yes"); }, true},
      {"directory", jobDir, [](auto& at) { fs::create_directory(at); }, true},
      {"dangling link", jobDir, [](auto& at) { fs::create_symlink("/nonexistent", at); }, true},
      {"job directory is a file", fileAsJobDir, [](auto&) {}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(cancel);
    r.make(cancel);
    EXPECT_EQ(cancelRequested(r.jobDirectory), r.canceled);
  }
}

}  // namespace
}  // namespace bootstrap
