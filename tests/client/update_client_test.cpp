// The library's calls on real files: the snapshot read of odd files, hand-off and readiness
// refusals, the launch classification, the failure record, job creation and its refusals.
#include "holvirac/update_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "primitives/folder_lock.h"
#include "test_support.h"
#include "update_sandbox.h"

namespace {

namespace fs = std::filesystem;
using testing_support::exists;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// The job id used throughout is lower-case hex in 8-4-4-4-12 groups. The refusal rows below derive
// upper-case and path-prefixed variants from it, so changing its case would change which rows
// pass.
const std::string kId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Reads the snapshot of a control directory and fails the current test non-fatally if the call
// does not return HVU_OK. The state is returned even then, so later expectations still run.
hvu_state stateOf(const std::string& directory) {
  hvu_state state;
  hvu_error error;
  EXPECT_EQ(hvu_read_state(directory.c_str(), &state, &error), HVU_OK) << error.message;
  return state;
}

// Walks one directory through three snapshots: prepared and accepted with no error, then with an
// error file, then after the directory is removed. In the last case exists turns false rather than
// the call failing.
TEST(ReadState, WholeFilesAsTheBootstrapWritesThem) {
  TempDir dir;
  // status.json supplies the phase. prepared and accepted are plain files, and the content "1.1.0"
  // becomes version.
  writeFile(dir.path + "/status.json", R"({"id":"x","phase":"prepared","sinceMs":1})");
  writeFile(dir.path + "/prepared", "1.1.0");
  writeFile(dir.path + "/accepted", "1.1.0");
  hvu_state state = stateOf(dir.path);
  EXPECT_TRUE(state.exists);
  EXPECT_STREQ(state.phase, "prepared");
  EXPECT_TRUE(state.prepared);
  EXPECT_STREQ(state.version, "1.1.0");
  EXPECT_TRUE(state.accepted);
  EXPECT_FALSE(state.failed);

  // Adding the error file alone flips failed and copies its text into error; the other files stay
  // as they were.
  writeFile(dir.path + "/error", "update canceled");
  state = stateOf(dir.path);
  EXPECT_TRUE(state.failed);
  EXPECT_STREQ(state.error, "update canceled");

  // Removing the whole directory still gives HVU_OK inside stateOf; only exists goes false.
  fs::remove_all(dir.path);
  EXPECT_FALSE(stateOf(dir.path).exists);
}

// Each odd file in the place of a control file reads as not there, at once.
TEST(ReadState, OddFilesCountAsNotThere) {
  // Each row pairs a label with a function that puts one kind of odd file at a given path.
  struct row {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  const std::vector<row> rows = {
      {"missing", [](const std::string&) {}},
      {"oversize", [](const std::string& p) { writeFile(p, std::string(2 * 1024 * 1024, 'x')); }},
      {"half-written", [](const std::string& p) { writeFile(p, R"({"id":"x","phase":"ver)"); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const std::string& p) { fs::create_directory(p); }},
      {"dangling link", [](const std::string& p) { fs::create_symlink("/nonexistent", p); }},
  };
  // Each row gets a fresh TempDir, so files from one row never reach the next.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    // The same odd file replaces status.json, accepted and error; prepared is handled separately
    // just below.
    for (const char* name : {"status.json", "accepted", "error"}) r.make(dir.path + "/" + name);
    // "prepared" oversize means more than the 128 bytes of a marker.
    if (std::string(r.name) == "oversize") {
      writeFile(dir.path + "/prepared", std::string(129, '1'));
    } else if (std::string(r.name) != "half-written") {
      r.make(dir.path + "/prepared");
    }
    // In the half-written row, accepted and error hold the truncated text as ordinary files, so
    // failed is expected true and accepted may be set. In every other row both read as absent.
    hvu_state state = stateOf(dir.path);
    EXPECT_TRUE(state.exists);
    EXPECT_STREQ(state.phase, "");
    EXPECT_FALSE(state.prepared);
    EXPECT_FALSE(state.accepted && std::string(r.name) != "half-written");
    EXPECT_EQ(state.failed, std::string(r.name) == "half-written");
    hvu_error error;
    // Whatever the odd files are, hand-off refuses with the same message and leaves no commit file
    // behind.
    EXPECT_EQ(hvu_hand_off(dir.path.c_str(), &error), HVU_REFUSED);
    EXPECT_STREQ(error.message, "update not prepared");
    EXPECT_FALSE(exists(dir.path + "/commit"));
  }
}

TEST(ReadState, AnErrorTextLongerThanTheFieldIsCutAtACharacterBoundary) {
  TempDir dir;
  // With HVU_MESSAGE_SIZE as N, the N-2 'a' bytes plus one two-byte character would need N bytes
  // plus the terminator, one byte too many. So the whole character is dropped rather than split,
  // and the expected text is the N-2 'a' bytes alone.
  std::string text(HVU_MESSAGE_SIZE - 2, 'a');
  text += "\xc3\xa9\xc3\xa9";  // "é" twice, across the end of the field
  writeFile(dir.path + "/error", text);
  hvu_state state = stateOf(dir.path);
  EXPECT_TRUE(state.failed);
  EXPECT_EQ(std::string(state.error), std::string(HVU_MESSAGE_SIZE - 2, 'a'));
}

// hvu_wait_state takes the last seen snapshot and a timeout in milliseconds, then fills next. It
// returns HVU_OK on a difference, or HVU_TIMEOUT once the timeout passes with none.
TEST(WaitState, ReturnsOnAChangeAndTimesOutWithoutOne) {
  TempDir dir;
  hvu_state last = stateOf(dir.path);
  hvu_state next;
  hvu_error error;
  // Nothing changes within 200 ms, so the call times out.
  EXPECT_EQ(hvu_wait_state(dir.path.c_str(), &last, &next, 200, &error), HVU_TIMEOUT);
  // After a timeout, next is expected to be byte-for-byte equal to last.
  EXPECT_EQ(std::memcmp(&last, &next, sizeof last), 0);

  // A long error text, cut in the record, is not taken for a change at every look.
  writeFile(dir.path + "/error", std::string(3 * HVU_MESSAGE_SIZE, 'e'));
  // The new error file is a change; 5000 ms is only an upper bound, and the call returns as soon
  // as it sees the file.
  EXPECT_EQ(hvu_wait_state(dir.path.c_str(), &last, &next, 5000, &error), HVU_OK);
  EXPECT_TRUE(next.failed);
  // Here next is passed as both the last snapshot and the output. A text of 3*HVU_MESSAGE_SIZE
  // bytes, cut to the field, must compare equal on every look, so with the file unchanged this
  // times out.
  EXPECT_EQ(hvu_wait_state(dir.path.c_str(), &next, &next, 200, &error), HVU_TIMEOUT);
}

TEST(HandOff, CommitHoldsExactlyTheBytesOfPrepared) {
  TempDir dir;
  writeFile(dir.path + "/prepared", "2.14.0");
  hvu_error error;
  // Only prepared is needed for hand-off to succeed; status.json and accepted are absent here.
  ASSERT_EQ(hvu_hand_off(dir.path.c_str(), &error), HVU_OK) << error.message;
  // commit holds exactly the bytes of prepared, "2.14.0" with no newline added.
  EXPECT_EQ(readFile(dir.path + "/commit"), "2.14.0");
  EXPECT_STREQ(error.message, "");
  // A successful hand-off must leave no commit.next beside commit.
  EXPECT_FALSE(exists(dir.path + "/commit.next"));

  ASSERT_EQ(hvu_cancel(dir.path.c_str(), &error), HVU_OK);
  EXPECT_TRUE(exists(dir.path + "/cancel"));
  // Cancelling twice returns HVU_OK both times, and the marker from the first call remains.
  EXPECT_EQ(hvu_cancel(dir.path.c_str(), &error), HVU_OK) << "a present marker stays";

  // A relative directory is refused with "missing argument", not with "update not prepared".
  EXPECT_EQ(hvu_hand_off("relative/dir", &error), HVU_REFUSED);
  EXPECT_STREQ(error.message, "missing argument");
  // An absolute directory that does not exist reads as not prepared.
  EXPECT_EQ(hvu_hand_off((dir.path + "/absent").c_str(), &error), HVU_REFUSED);
  EXPECT_STREQ(error.message, "update not prepared");
}

TEST(ConfirmReady, WritesOnlyThePreparedVersion) {
  TempDir dir;
  // Job directories follow the layout <data>/updates/mac/<id>.
  const std::string job = dir.path + "/updates/mac/" + kId;
  fs::create_directories(job);
  hvu_error error;
  // Before prepared exists the call refuses; the job directory alone is not enough.
  EXPECT_EQ(hvu_confirm_ready(dir.path.c_str(), kId.c_str(), "1.1.0", &error), HVU_REFUSED);
  EXPECT_STREQ(error.message, "update not prepared");

  writeFile(job + "/prepared", "1.1.0");
  struct row {
    const char* name;
    std::string data, id, version, message;
  };
  // Each row differs from the accepted call in one argument. Versions compare as exact bytes, so a
  // trailing newline is a mismatch and appears verbatim in the message.
  const std::vector<row> refused = {
      {"older version", dir.path, kId, "1.0.0",
       "running version 1.0.0 is not the prepared version 1.1.0"},
      {"trailing newline", dir.path, kId, "1.1.0\n",
       "running version 1.1.0\n is not the prepared version 1.1.0"},
      {"upper-case id", dir.path, "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", "1.1.0",
       "invalid job id"},
      {"id with a path", dir.path, "../" + kId, "1.1.0", "invalid job id"},
      {"relative data", "data", kId, "1.1.0", "invalid data directory"},
  };
  for (const row& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(hvu_confirm_ready(r.data.c_str(), r.id.c_str(), r.version.c_str(), &error),
              HVU_REFUSED);
    EXPECT_EQ(std::string(error.message), r.message);
    // No refusal may leave a ready file behind.
    EXPECT_FALSE(exists(job + "/ready"));
  }
  ASSERT_EQ(hvu_confirm_ready(dir.path.c_str(), kId.c_str(), "1.1.0", &error), HVU_OK)
      << error.message;
  // ready holds the confirmed version bytes and nothing else.
  EXPECT_EQ(readFile(job + "/ready"), "1.1.0");
}

TEST(ClassifyLaunch, TicketRollbackAndNormal) {
  // Both recognised options carry the id after '=' in the same argument.
  const std::string ticket = "--holvirac-update-ticket=" + kId;
  const std::string rollback = "--holvirac-update-rollback=" + kId;
  struct row {
    const char* name;
    std::vector<std::string> argv;
    hvu_launch_kind kind;
    std::string id;
  };
  // A launch is classified only when there is exactly one argument after the program, in the
  // "--name=id" form with a valid lower-case id. Everything else, including extra arguments or a
  // separate value, is normal with an empty id.
  const std::vector<row> rows = {
      {"ticket", {"/A/Holvirac", ticket}, HVU_LAUNCH_TICKET, kId},
      {"rollback", {"/A/Holvirac", rollback}, HVU_LAUNCH_ROLLBACK, kId},
      {"no arguments", {"/A/Holvirac"}, HVU_LAUNCH_NORMAL, ""},
      {"no program either", {}, HVU_LAUNCH_NORMAL, ""},
      {"other argument", {"/A/Holvirac", "--verbose"}, HVU_LAUNCH_NORMAL, ""},
      {"ticket and another argument", {"/A/Holvirac", ticket, "x"}, HVU_LAUNCH_NORMAL, ""},
      {"ticket after another argument", {"/A/Holvirac", "x", ticket}, HVU_LAUNCH_NORMAL, ""},
      {"empty id", {"/A/Holvirac", "--holvirac-update-ticket="}, HVU_LAUNCH_NORMAL, ""},
      {"upper-case id",
       {"/A/Holvirac", "--holvirac-update-ticket=0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"},
       HVU_LAUNCH_NORMAL,
       ""},
      {"id with a newline", {"/A/Holvirac", ticket + "\n"}, HVU_LAUNCH_NORMAL, ""},
      {"id with a path",
       {"/A/Holvirac", "--holvirac-update-rollback=../" + kId},
       HVU_LAUNCH_NORMAL,
       ""},
      {"single minus", {"/A/Holvirac", "-holvirac-update-ticket=" + kId}, HVU_LAUNCH_NORMAL, ""},
      {"separate value", {"/A/Holvirac", "--holvirac-update-ticket", kId}, HVU_LAUNCH_NORMAL, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Builds a null-terminated argv as main receives it. argc excludes the terminating null, so
    // the empty row passes argc 0 and an argv holding only the null.
    std::vector<const char*> argv;
    for (const auto& a : r.argv) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    hvu_launch launch;
    hvu_classify_launch(static_cast<int>(r.argv.size()), argv.data(), &launch);
    EXPECT_EQ(launch.kind, r.kind);
    EXPECT_EQ(std::string(launch.id), r.id);
  }
}

TEST(FailureRecord, BothShapesAndTheFailedVersionAnswer) {
  TempDir dir;
  hvu_failure failure;
  hvu_error error;
  // Preset to 1 so the check proves the call writes 0 rather than leaving the value untouched.
  int failed = 1;
  // With no failure.json, the read returns HVU_OK with present false, not an error.
  ASSERT_EQ(hvu_read_failure(dir.path.c_str(), &failure, &error), HVU_OK) << error.message;
  EXPECT_FALSE(failure.present);
  ASSERT_EQ(hvu_version_failed(dir.path.c_str(), "1.1.0", &failed, &error), HVU_OK);
  EXPECT_EQ(failed, 0);

  // The failure record lives at <data>/updates/mac/failure.json.
  const std::string path = dir.path + "/updates/mac/failure.json";
  fs::create_directories(dir.path + "/updates/mac");
  writeFile(path, R"({"at":1765939200000,"reason":"preparation_failed","version":"1.1.0"})");
  ASSERT_EQ(hvu_read_failure(dir.path.c_str(), &failure, &error), HVU_OK) << error.message;
  EXPECT_TRUE(failure.present);
  EXPECT_STREQ(failure.reason, "preparation_failed");
  EXPECT_STREQ(failure.version, "1.1.0");
  // at_ms takes the "at" value as written, in milliseconds.
  EXPECT_EQ(failure.at_ms, 1765939200000);

  // A startup failure carries no time: the record's own modification time stands in.
  writeFile(path, R"({"reason":"startup_failed","version":"1.1.0"})");
  // The record is stat'ed right after it is written, to learn its modification time.
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  ASSERT_EQ(hvu_read_failure(dir.path.c_str(), &failure, &error), HVU_OK);
  EXPECT_STREQ(failure.reason, "startup_failed");
  // Only whole seconds are compared, because at_ms carries the modification time in milliseconds
  // while st_mtime is in seconds.
  EXPECT_EQ(failure.at_ms / 1000, static_cast<int64_t>(info.st_mtime));

  struct row {
    const char* name;
    const char* version;
    int failed;
  };
  // Matching is byte-exact: neither the prefix "1.1" nor "1.1.0" with a trailing newline counts as
  // the failed version.
  for (const row& r : {row{"same", "1.1.0", 1}, row{"other", "1.2.0", 0}, row{"prefix", "1.1", 0},
                       row{"with newline", "1.1.0\n", 0}}) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(hvu_version_failed(dir.path.c_str(), r.version, &failed, &error), HVU_OK);
    EXPECT_EQ(failed, r.failed);
  }
}

// A damaged record is reported as such and names no version, so the application goes on
// offering updates; a failing system call is still a failure.
TEST(FailureRecord, DamagedRecordIsUnreadableAndBlocksNothing) {
  TempDir dir;
  const std::string path = dir.path + "/updates/mac/failure.json";
  fs::create_directories(dir.path + "/updates/mac");
  struct row {
    const char* name;
    std::string content;
  };
  // Each row is a record the reader must treat as damaged: empty, cut short, the wrong top-level
  // shape, a field of the wrong type, or larger than the reader's size cap.
  const row rows[] = {
      {"empty", ""},
      {"cut short", R"({"reason":"startup_failed","vers)"},
      {"not an object", R"(["startup_failed","1.1.0"])"},
      {"version a number", R"({"reason":"startup_failed","version":110})"},
      {"at a text", R"({"at":"now","reason":"preparation_failed","version":"1.1.0"})"},
      {"over the cap",
       R"({"reason":"startup_failed","version":")" + std::string(5000, '1') + R"("})"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    writeFile(path, r.content);
    hvu_failure failure;
    // Filling the struct with 0x5a first shows the reader clears every field itself instead of
    // relying on the caller to zero it.
    std::memset(&failure, 0x5a, sizeof failure);
    hvu_error error;
    // A damaged record still yields HVU_OK, with unreadable set, not a failure status.
    ASSERT_EQ(hvu_read_failure(dir.path.c_str(), &failure, &error), HVU_OK) << error.message;
    EXPECT_EQ(failure.unreadable, 1);
    EXPECT_EQ(failure.present, 0);
    EXPECT_STREQ(failure.reason, "");
    EXPECT_STREQ(failure.version, "");
    EXPECT_EQ(failure.at_ms, 0);
    int failed = 1;
    // hvu_version_failed treats a damaged record as naming no version: failed becomes 0 and the
    // message stays empty.
    ASSERT_EQ(hvu_version_failed(dir.path.c_str(), "1.1.0", &failed, &error), HVU_OK)
        << error.message;
    EXPECT_EQ(failed, 0);
    EXPECT_STREQ(error.message, "");
  }

  // A well-formed record afterwards gives unreadable 0 again, so the flag does not persist between
  // calls.
  writeFile(path, R"({"reason":"startup_failed","version":"1.1.0"})");
  hvu_failure failure;
  hvu_error error;
  ASSERT_EQ(hvu_read_failure(dir.path.c_str(), &failure, &error), HVU_OK);
  EXPECT_EQ(failure.unreadable, 0);
  EXPECT_EQ(failure.present, 1);

  // A file where the folder should be: the stat itself fails.
  fs::remove_all(dir.path + "/updates/mac");
  // A regular file at updates/mac makes the stat of failure.json below it fail with "not a
  // directory".
  writeFile(dir.path + "/updates/mac", "");
  int failed = 1;
  // That system-call failure returns HVU_FAILED with the stat path in the message, and failed is
  // still set to 0.
  EXPECT_EQ(hvu_version_failed(dir.path.c_str(), "1.1.0", &failed, &error), HVU_FAILED);
  EXPECT_STREQ(error.message, ("stat " + path + ": not a directory").c_str());
  EXPECT_EQ(failed, 0);
}

// Downloaded files beside a data directory, as the application has them before the job.
struct downloads {
  // Each fixture has its own temporary tree. Members initialise in declaration order, so tmp
  // exists before the paths built from it.
  TempDir tmp;
  std::string data = tmp.path + "/data";
  std::string app = tmp.path + "/Applications/Holvirac.app";
  std::string manifest = tmp.path + "/download/manifest.json";
  std::string signature = tmp.path + "/download/manifest.sig";
  std::string image = tmp.path + "/download/update.dmg";

  std::vector<bootstrap::scopedFd> locks;  // folder locks a test holds as a running update would

  // The bundle is made at version 1.0.0 while the manifest names 1.1.0. The signature is exactly
  // 64 bytes, the size the job check accepts.
  downloads() {
    testing_support::makeBundle(app, "1.0.0");
    fs::create_directories(data);
    fs::create_directories(tmp.path + "/download");
    writeFile(manifest, R"({"version":"1.1.0"})");
    writeFile(signature, std::string(64, 's'));
    writeFile(image, std::string(4096, 'i'));
  }
  // The request borrows the c_str pointers of this fixture's strings. It stays valid only while
  // the fixture lives and no member string is reassigned, which is why rows spoil first and build
  // the request afterwards.
  hvu_job_request request() const {
    return {data.c_str(), app.c_str(), manifest.c_str(), signature.c_str(), image.c_str()};
  }
};

TEST(CreateJob, MovesTheFilesInAndWritesTheJobFileLast) {
  downloads d;
  hvu_job_request request = d.request();
  hvu_job job;
  hvu_error error;
  ASSERT_EQ(hvu_create_job(&request, &job, &error), HVU_OK) << error.message;
  // The job directory is <data>/updates/mac/<generated id>.
  EXPECT_EQ(std::string(job.directory), d.data + "/updates/mac/" + job.id);
  EXPECT_EQ(readFile(std::string(job.directory) + "/manifest.json"), R"({"version":"1.1.0"})");
  EXPECT_EQ(readFile(std::string(job.directory) + "/manifest.sig"), std::string(64, 's'));
  EXPECT_EQ(readFile(std::string(job.directory) + "/update.dmg"), std::string(4096, 'i'));
  // job.json is compact JSON with keys in alphabetical order, and parent holds the calling process
  // id.
  EXPECT_EQ(readFile(std::string(job.directory) + "/job.json"),
            R"({"app":")" + d.app + R"(","data":")" + d.data + R"(","id":")" + job.id +
                R"(","parent":)" + std::to_string(::getpid()) + "}");
  // The three downloads are moved, not copied, so their old paths are gone.
  for (const auto& moved : {d.manifest, d.signature, d.image}) EXPECT_FALSE(exists(moved));
  // The job directory holds exactly these four names; they are sorted only for the comparison.
  EXPECT_EQ(std::vector<std::string>({"job.json", "manifest.json", "manifest.sig", "update.dmg"}),
            [&] {
              std::vector<std::string> names;
              for (const auto& e : fs::directory_iterator(job.directory))
                names.push_back(e.path().filename());
              std::sort(names.begin(), names.end());
              return names;
            }());

  // A second job gets another fresh lower-case UUID.
  downloads second;
  // A second fixture supplies fresh downloads, since the first job's files have already been
  // moved.
  hvu_job_request again = second.request();
  hvu_job other;
  ASSERT_EQ(hvu_create_job(&again, &other, &error), HVU_OK) << error.message;
  EXPECT_NE(std::string(other.id), std::string(job.id));
  hvu_launch launch;
  const std::string argument = std::string("--holvirac-update-ticket=") + other.id;
  const char* argv[] = {"/A/Holvirac", argument.c_str()};
  // The generated id passes the launch classifier, so a ticket argument built from it is accepted.
  hvu_classify_launch(2, argv, &launch);
  EXPECT_EQ(launch.kind, HVU_LAUNCH_TICKET) << "the ID follows the bootstrap's rule";
}

// The bundle `d.app` moved to `place` (parents made), which the request then names.
void moveApp(downloads& d, const std::string& place) {
  // rename needs the target's parent to exist. d.app is updated afterwards so that request() names
  // the new place.
  fs::create_directories(fs::path(place).parent_path());
  fs::rename(d.app, place);
  d.app = place;
}

TEST(CreateJob, RefusesWhatTheBootstrapWouldRefuseAndLeavesNothing) {
  // The bootstrap refuses an application below /Volumes: one there for this test.
  TempDir volumes_owner;
  // Creating /Volumes and a folder below it needs write access there. The folder borrows the
  // unique name of a TempDir.
  fs::create_directories("/Volumes");
  const std::string volume = "/Volumes/" + fs::path(volumes_owner.path).filename().string();
  // Removes the volume folder when the test's scope ends, including when an assertion returns
  // early.
  struct volumeSweeper {
    std::string path;
    ~volumeSweeper() { fs::remove_all(path); }
  } sweepVolume{volume};

  struct row {
    const char* name;
    std::function<void(downloads&)> spoil;
    // status defaults to a refusal; only the missing-image row expects HVU_FAILED.
    std::string message;  // PATH stands for the temporary directory
    hvu_status status = HVU_REFUSED;
  };
  const std::vector<row> rows = {
      {"relative data directory", [](downloads& d) { d.data = "data"; }, "invalid data directory"},
      {"missing data directory", [](downloads& d) { d.data += "/absent"; },
       "invalid data directory"},
      {"linked data directory",
       [](downloads& d) {
         // The link points at the real data directory, so the refusal comes from the link itself,
         // not from a missing target.
         fs::create_directory_symlink(d.data, d.tmp.path + "/link");
         d.data = d.tmp.path + "/link";
       },
       "invalid data directory"},
      {"linked updates folder",
       [](downloads& d) {
         fs::create_directories(d.tmp.path + "/elsewhere/mac");
         // updates is a link to a folder that contains mac, so the path resolves but passes
         // through a link.
         fs::create_directory_symlink(d.tmp.path + "/elsewhere", d.data + "/updates");
       },
       "invalid job directory"},
      {"linked mac folder",
       [](downloads& d) {
         fs::create_directories(d.tmp.path + "/elsewhere");
         fs::create_directories(d.data + "/updates");
         fs::create_directory_symlink(d.tmp.path + "/elsewhere", d.data + "/updates/mac");
       },
       "invalid job directory"},
      {"data directory not UTF-8",
       [](downloads& d) {
         // The byte 0xff never appears in valid UTF-8, so this directory name is not valid UTF-8.
         d.data = d.tmp.path + "/dat\xff";
         fs::create_directories(d.data);
       },
       "data directory is not valid UTF-8"},
      {"application path not UTF-8 (overlong slash)",
       [](downloads& d) { moveApp(d, d.tmp.path + "/A\xc0\xaf/Holvirac.app"); },
       "application path is not valid UTF-8"},
      {"relative application", [](downloads& d) { d.app = "Applications/Holvirac.app"; },
       "invalid application path"},
      {"application named otherwise",
       [](downloads& d) { d.app = d.tmp.path + "/Applications/holvirac.app"; },
       "invalid application path"},
      {"translocated application",
       [](downloads& d) {
         moveApp(d, d.tmp.path + "/private/var/folders/AppTranslocation/1F2E/d/Holvirac.app");
       },
       "install Holvirac in Applications first"},
      {"application on a volume", [&volume](downloads& d) { moveApp(d, volume + "/Holvirac.app"); },
       "install Holvirac in Applications first"},
      {"missing application", [](downloads& d) { fs::remove_all(d.app); },
       "install Holvirac in Applications first"},
      {"application reached through a link",
       [](downloads& d) {
         // The bundle exists at its real path; only the route through Apps is a link.
         fs::create_directory_symlink(d.tmp.path + "/Applications", d.tmp.path + "/Apps");
         d.app = d.tmp.path + "/Apps/Holvirac.app";
       },
       "install Holvirac in Applications first"},
      {"application is a file",
       [](downloads& d) {
         fs::remove_all(d.app);
         writeFile(d.app, "");
       },
       "invalid installed application"},
      {"another bundle identifier",
       [](downloads& d) {
         fs::remove_all(d.app);
         testing_support::bundleOptions options;
         options.identifier = "com.holvirac.other";
         testing_support::makeBundle(d.app, "1.0.0", options);
       },
       "unexpected installed application"},
      {"no Info.plist", [](downloads& d) { fs::remove(d.app + "/Contents/Info.plist"); },
       "unexpected installed application"},
      {"folder held by a running update",
       [](downloads& d) {
         // Holds the lock on the Applications folder as a running update would. Keeping it in
         // d.locks makes it last until d is destroyed at the end of the row.
         auto lock = bootstrap::lockApplicationFolder(d.tmp.path + "/Applications");
         // An assertion inside a lambda returns only from the lambda, not from the test.
         ASSERT_TRUE(lock) << lock.error().message;
         d.locks.push_back(std::move(*lock));
       },
       "another update of this application is in progress"},
      {"manifest over 65536 bytes",
       [](downloads& d) { writeFile(d.manifest, std::string(65537, 'm')); },
       "manifest larger than 65536 bytes"},
      {"signature of 63 bytes", [](downloads& d) { writeFile(d.signature, std::string(63, 's')); },
       "signature is not 64 bytes"},
      {"signature of 65 bytes", [](downloads& d) { writeFile(d.signature, std::string(65, 's')); },
       "signature is not 64 bytes"},
      {"missing image: the stat fails", [](downloads& d) { fs::remove(d.image); },
       "stat PATH/download/update.dmg: no such file or directory", HVU_FAILED},
      {"image is a directory",
       [](downloads& d) {
         // The image path now names a directory, so the stat succeeds and only the file-type check
         // refuses.
         fs::remove(d.image);
         fs::create_directory(d.image);
       },
       "image is not a regular file"},
      {"job file over 16384 bytes",
       [](downloads& d) {
         // The application path is one component of 200 bytes plus 80 of 200 bytes, about 16,300
         // bytes before the temporary root. Together with the other fields, job.json passes 16384.
         // The path need not exist: the size refusal is expected before the application is looked
         // up.
         const std::string deep = d.tmp.path + "/" + std::string(200, 'd');
         std::string path = deep;
         for (int i = 0; i < 80; ++i) path += "/" + std::string(200, 'a');
         d.app = path + "/Holvirac.app";
       },
       "job file larger than 16384 bytes"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    downloads d;
    r.spoil(d);
    // The snapshot is taken after spoiling, so the comparison below shows that create_job itself
    // changed nothing.
    const std::string before = testing_support::treeSnapshot(d.tmp.path);
    hvu_job_request request = d.request();
    hvu_job job;
    hvu_error error;
    EXPECT_EQ(hvu_create_job(&request, &job, &error), r.status);
    std::string message = r.message;
    // Only the first PATH in the message is replaced with the temporary root.
    if (auto at = message.find("PATH"); at != std::string::npos) message.replace(at, 4, d.tmp.path);
    EXPECT_EQ(std::string(error.message), message);
    EXPECT_EQ(testing_support::treeSnapshot(d.tmp.path), before);
  }
}

TEST(CreateJob, AFailedMovePutsTheFilesBack) {
  downloads d;
  // An immutable image cannot be renamed, by root neither; the two files moved before it
  // go back.
  ASSERT_EQ(testing_support::shell("chattr +i '" + d.image + "'"), 0);
  const std::string before = testing_support::treeSnapshot(d.tmp.path);
  hvu_job_request request = d.request();
  hvu_job job;
  hvu_error error;
  const hvu_status status = hvu_create_job(&request, &job, &error);
  const std::string after = testing_support::treeSnapshot(d.tmp.path);
  // The immutable flag is cleared before any further checks, so the temporary tree can still be
  // removed.
  ASSERT_EQ(testing_support::shell("chattr -i '" + d.image + "'"), 0);
  EXPECT_EQ(status, HVU_FAILED);
  // The destination's job id is not known in advance, so the message is checked by its prefix and
  // its suffix.
  EXPECT_TRUE(
      std::string(error.message).starts_with("rename " + d.image + " " + d.data + "/updates/mac/"))
      << error.message;
  EXPECT_TRUE(std::string(error.message).ends_with("/update.dmg: operation not permitted"))
      << error.message;
  // The job directory is gone again; "updates/mac" above it may stay.
  EXPECT_TRUE(exists(d.manifest));
  EXPECT_TRUE(exists(d.signature));
  // An empty mac folder shows that the job directory itself was removed.
  EXPECT_TRUE(fs::is_empty(d.data + "/updates/mac"));
}

TEST(CreateJob, FilesOnAnotherFileSystemAreCopiedThenRemoved) {
  downloads d;
  const std::string elsewhere = d.tmp.path + "/elsewhere";
  fs::create_directory(elsewhere);
  // The sweeper is in place before the mount, so the mount is handled at test end, including after
  // a failed assertion.
  testing_support::MountSweeper sweeper{elsewhere};
  // A small tmpfs puts the image on another file system, where rename cannot move it. The checks
  // show the content still arrives in the job and the source is gone.
  ASSERT_EQ(testing_support::shell("mount -t tmpfs -o size=1m tmpfs '" + elsewhere + "'"), 0);
  const std::string image = elsewhere + "/update.dmg";
  writeFile(image, std::string(4096, 'i'));
  d.image = image;
  hvu_job_request request = d.request();
  hvu_job job;
  hvu_error error;
  ASSERT_EQ(hvu_create_job(&request, &job, &error), HVU_OK) << error.message;
  EXPECT_EQ(readFile(std::string(job.directory) + "/update.dmg"), std::string(4096, 'i'));
  EXPECT_FALSE(exists(image));
  // The manifest, left on the original file system, is moved as well.
  EXPECT_FALSE(exists(d.manifest));
}

}  // namespace
