// hvu_update_in_progress: what a second instance learns before it starts an update of its
// own, from locks held by real second processes and the records a run leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "holvirac/update_client.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A second process holding a flock on a file or directory (exclusive, or shared as an
// instant's probe holds it), as the account `uid` when that is not -1, until the holder goes.
struct lockHolder {
  pid_t pid = -1;
  int release = -1;  // closing it ends the child

  explicit lockHolder(const std::string& directory, int mode = LOCK_EX, uid_t uid = -1) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      if (uid != static_cast<uid_t>(-1) && ::setuid(uid) != 0) ::_exit(1);
      const int fd = ::open(directory.c_str(), O_RDONLY);
      const char taken = fd >= 0 && ::flock(fd, mode | LOCK_NB) == 0 ? 'y' : 'n';
      if (::write(ready[1], &taken, 1) != 1) ::_exit(1);
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    release = hold[1];
    char taken = 'n';
    const bool told = ::read(ready[0], &taken, 1) == 1;
    ::close(ready[0]);
    if (!told || taken != 'y') ADD_FAILURE() << "the second process holds no lock on " << directory;
  }
  ~lockHolder() {
    if (release >= 0) ::close(release);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// The account of `nobody`, which can write no folder of the test.
constexpr uid_t kNobody = 65534;

void dateBack(const std::string& path) {
  const timespec old[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
  for (const auto& entry : fs::directory_iterator(path))
    ::utimensat(AT_FDCWD, entry.path().c_str(), old, AT_SYMLINK_NOFOLLOW);
  ::utimensat(AT_FDCWD, path.c_str(), old, 0);
}

struct place {
  TempDir tmp;
  std::string data = tmp.path + "/data";
  std::string folder = tmp.path + "/Applications";
  std::string app = folder + "/Holvirac.app";
  std::string jobs = data + "/updates/mac";
  std::string downloads = data + "/updates/downloads";
  std::string job = jobs + "/6f1c3a52-8d7e-4b0a-9c1d-2e3f4a5b6c7d";
  std::string lock = folder + "/.Holvirac-update.lock";
  place() {
    fs::create_directories(app);
    fs::create_directories(jobs);
    fs::create_directories(downloads);
  }
  void makeJob(const std::string& forApp) const {
    fs::create_directories(job);
    writeFile(job + "/job.json", R"({"id":"6f1c3a52-8d7e-4b0a-9c1d-2e3f4a5b6c7d","app":")" +
                                     forApp + R"(","data":")" + data + R"(","parent":1})");
  }
};

struct answer {
  hvu_status status;
  std::string message;
};

answer askIn(const std::string& data, const std::string& app) {
  hvu_error error{};
  const hvu_status status = hvu_update_in_progress(data.c_str(), app.c_str(), &error);
  return {status, error.message};
}

TEST(UpdateInProgress, TellsEachKindOfWorkFromTheEndedAndTheForeign) {
  struct row {
    const char* name;
    void (*arrange)(const place&);
    hvu_status status;
    std::string (*message)(const place&);
  };
  const row rows[] = {
      {"nothing at all", [](const place&) {}, HVU_OK, [](const place&) { return std::string(); }},
      {"a job just made, its run not ended", [](const place& p) { p.makeJob(p.app); }, HVU_BUSY,
       [](const place& p) { return "an update job is in progress: " + p.job; }},
      {"a job whose run wrote an error",
       [](const place& p) {
         p.makeJob(p.app);
         writeFile(p.job + "/error", "bundle checksum mismatch");
       },
       HVU_OK, [](const place&) { return std::string(); }},
      {"a job whose watcher recorded the end",
       [](const place& p) {
         p.makeJob(p.app);
         writeFile(p.job + "/bootstrap.end", "exit 0\n");
       },
       HVU_OK, [](const place&) { return std::string(); }},
      {"a job whose watcher has gone without recording the end",
       [](const place& p) {
         p.makeJob(p.app);
         writeFile(p.job + "/bootstrap.log", "");
       },
       HVU_OK, [](const place&) { return std::string(); }},
      {"a job being made",
       [](const place& p) {
         fs::create_directories(p.jobs + "/.6f1c3a52-8d7e-4b0a-9c1d-2e3f4a5b6c7d.making");
       },
       HVU_BUSY, [](const place& p) { return "an update job is in progress: " + p.job; }},
      {"a job whose maker was killed two hours ago",
       [](const place& p) {
         const std::string making = p.jobs + "/.6f1c3a52-8d7e-4b0a-9c1d-2e3f4a5b6c7d.making";
         fs::create_directories(making);
         writeFile(making + "/manifest.json", "{}");
         dateBack(making);
       },
       HVU_OK, [](const place&) { return std::string(); }},
      {"a job quiet for two hours",
       [](const place& p) {
         p.makeJob(p.app);
         dateBack(p.job);
       },
       HVU_OK, [](const place&) { return std::string(); }},
      {"a job of another copy of the application",
       [](const place& p) { p.makeJob(p.tmp.path + "/Other/Holvirac.app"); }, HVU_OK,
       [](const place&) { return std::string(); }},
      {"a job named through a trailing slash", [](const place& p) { p.makeJob(p.app + "/"); },
       HVU_BUSY, [](const place& p) { return "an update job is in progress: " + p.job; }},
      {"a download that nobody holds",
       [](const place& p) { fs::create_directories(p.downloads + "/1.1.0-ab12"); }, HVU_OK,
       [](const place&) { return std::string(); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    place p;
    r.arrange(p);
    const answer got = askIn(p.data, p.app);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.message, r.message(p));
  }
}

// Each lock held by a process of its own, as another instance or the bootstrap holds it.
TEST(UpdateInProgress, ALockHeldByAnotherProcessIsWorkInProgress) {
  {
    SCOPED_TRACE("the bootstrap's update lock beside the application");
    place p;
    writeFile(p.lock, "", 0600);
    lockHolder bootstrap(p.lock);
    const answer got = askIn(p.data, p.app);
    EXPECT_EQ(got.status, HVU_BUSY);
    EXPECT_EQ(got.message, "another update of this application is in progress");
  }
  {
    // Another question holds the update lock shared for an instant: no update runs, and the
    // question neither waits for it nor takes the lock from a bootstrap that starts meanwhile.
    SCOPED_TRACE("another question's shared probe of the update lock");
    place p;
    writeFile(p.lock, "", 0600);
    lockHolder question(p.lock, LOCK_SH);
    const answer got = askIn(p.data, p.app);
    EXPECT_EQ(got.status, HVU_OK) << got.message;
  }
  {
    // An account that cannot write the folder can read it and lock it, but that is no
    // update: only the update lock, which it cannot open, is.
    SCOPED_TRACE("another account's lock on the application folder");
    place p;
    ::chmod(p.tmp.path.c_str(), 0755);
    lockHolder stranger(p.folder, LOCK_EX, kNobody);
    const answer got = askIn(p.data, p.app);
    EXPECT_EQ(got.status, HVU_OK) << got.message;
  }
  {
    // Another instance asking at the same moment holds the download shared for an instant;
    // only a download's own exclusive lock is a download in progress.
    SCOPED_TRACE("another question's shared probe of a download");
    place p;
    const std::string download = p.downloads + "/1.1.0-ab12";
    fs::create_directories(download);
    lockHolder question(download, LOCK_SH);
    const answer got = askIn(p.data, p.app);
    EXPECT_EQ(got.status, HVU_OK) << got.message;
  }
  {
    SCOPED_TRACE("a download held by its download");
    place p;
    const std::string download = p.downloads + "/1.1.0-ab12";
    fs::create_directories(download);
    lockHolder downloader(download);
    const answer got = askIn(p.data, p.app);
    EXPECT_EQ(got.status, HVU_BUSY);
    EXPECT_EQ(got.message, "a download of an update is in progress: " + download);
  }
  {
    SCOPED_TRACE("all given back: nothing in progress, and nothing changed");
    place p;
    const std::string download = p.downloads + "/1.1.0-ab12";
    fs::create_directories(download);
    { lockHolder downloader(download); }
    const answer got = askIn(p.data, p.app);
    EXPECT_EQ(got.status, HVU_OK) << got.message;
    EXPECT_TRUE(exists(download));
  }
}

TEST(UpdateInProgress, RefusesWhatMakingAJobRefuses) {
  place p;
  ASSERT_EQ(::symlink(p.data.c_str(), (p.tmp.path + "/linked").c_str()), 0);
  struct row {
    const char* name;
    std::string data, app;
    hvu_status status;
    std::string message;
  };
  const row rows[] = {
      {"relative data directory", "data", p.app, HVU_REFUSED, "invalid data directory"},
      {"data directory through a link", p.tmp.path + "/linked", p.app, HVU_REFUSED,
       "invalid data directory"},
      {"relative application", p.data, "Applications/Holvirac.app", HVU_REFUSED,
       "invalid application path"},
      {"another bundle name", p.data, p.folder + "/Other.app", HVU_REFUSED,
       "invalid application path"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const answer got = askIn(r.data, r.app);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.message, r.message);
  }
  hvu_error error{};
  EXPECT_EQ(hvu_update_in_progress(nullptr, p.app.c_str(), &error), HVU_REFUSED);
  EXPECT_STREQ(error.message, "missing argument");
}

}  // namespace
