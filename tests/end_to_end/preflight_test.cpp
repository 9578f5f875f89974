// The installed bootstrap refusing or accepting jobs before it touches anything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "job_tree.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// Refusal prefix for the preflight stage. expectRefusal adds a reason and a newline to it, and
// DecodingErrorsAreReported checks only that the text starts with it.
const std::string kRefused = "bootstrap preflight failed: ";

// Lists the bare file names directly inside `directory` and sorts them, so two listings compare
// equal whatever order the iterator yields. std::filesystem throws if the directory cannot be
// opened.
std::vector<std::string> entries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh temporary directory with a valid job tree inside it. `tree` is declared
// after `tmp`, so members are built in that order and tmp.path exists when makeJobTree uses it.
struct Preflight : ::testing::Test {
  TempDir tmp;
  jobTree tree = makeJobTree(tmp.path);

  // Overwrites the fixture's job file in place. Tests use it to swap the valid job for a variant
  // before the next run.
  void writeJob(const std::string& content) { writeFile(tree.jobFile, content); }

  // Runs the bootstrap on the job file and expects the refusal `message`, exit 1, and
  // nothing written into the job directory.
  void expectRefusal(const std::string& message, const std::string& jobPath = "") {
    // Taken before the run so the last check proves a refused job leaves the job directory exactly
    // as it was, with no status or error file added.
    auto before = entries(tree.directory);
    // An empty jobPath stands for the fixture's own job file; other paths let tests point the
    // bootstrap at copies, links or other directories.
    auto result = runBootstrap({"-job", jobPath.empty() ? tree.jobFile : jobPath});
    EXPECT_EQ(result.err, kRefused + message + "\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(entries(tree.directory), before);
  }

  // The preflight passed when the transaction ran and failed at the missing manifest.
  void expectAccepted(const std::string& jobPath = "") {
    auto result = runBootstrap({"-job", jobPath.empty() ? tree.jobFile : jobPath});
    // This error comes from the transaction, not the preflight. It shows the job got past every
    // preflight check and stopped only at the manifest the tree does not contain.
    EXPECT_EQ(result.err, "bootstrap failed: open " + tree.directory +
                              "/manifest.json: no such file or directory\n");
    EXPECT_EQ(result.exitCode, 1);
  }
};

TEST_F(Preflight, AcceptsAValidJob) {
  // Unlike stderr, the error file holds the bare message, without the "bootstrap failed: " prefix
  // and without a trailing newline.
  expectAccepted();
  // The failed run wrote its error file with the same text.
  EXPECT_EQ(readFile(tree.directory + "/error"),
            "open " + tree.directory + "/manifest.json: no such file or directory");
}

TEST_F(Preflight, MissingOrEmptyJobOption) {
  // The cases are no arguments at all, an explicit empty value, and -job after a positional
  // argument. All three end as an empty job path, so a -job that follows a positional argument is
  // not taken.
  for (auto arguments :
       std::vector<std::vector<std::string>>{{}, {"-job="}, {"pos", "-job", tree.jobFile}}) {
    auto result = runBootstrap(arguments);
    EXPECT_EQ(result.err, kRefused + "open : no such file or directory\n");
    EXPECT_EQ(result.exitCode, 1);
  }
}

TEST_F(Preflight, CommandLineErrorsAndHelp) {
  // The usage text names the program by the path it was run with. --help exits 0, while each
  // command-line error exits 2 and prints its own line before the usage.
  const std::string usage =
      "Usage of " + bootstrapProgram() + ":\n  -job string\n    \tprivate update job\n";
  auto help = runBootstrap({"--help"});
  EXPECT_EQ(help.err, usage);
  EXPECT_EQ(help.exitCode, 0);
  auto unknown = runBootstrap({"-verbose"});
  EXPECT_EQ(unknown.err, "flag provided but not defined: -verbose\n" + usage);
  EXPECT_EQ(unknown.exitCode, 2);
  auto missing = runBootstrap({"-job"});
  EXPECT_EQ(missing.err, "flag needs an argument: -job\n" + usage);
  EXPECT_EQ(missing.exitCode, 2);
  auto bad = runBootstrap({"---job", "x"});
  EXPECT_EQ(bad.err, "bad flag syntax: ---job\n" + usage);
  EXPECT_EQ(bad.exitCode, 2);
}

TEST_F(Preflight, JobFileSizeCap) {
  // Worked bound: the valid job padded with spaces to exactly 16384 bytes is accepted, and the
  // same job padded to 16385 bytes is refused. So the cap is 16384 bytes inclusive.
  std::string job = jobJson(tree.id, tree.app, tree.data, ::getpid());
  writeJob(job + std::string(16384 - job.size(), ' '));
  expectAccepted();
  // Clears what the accepted run may have left, so the refused run starts from the same job
  // directory as the accepted one.
  fs::remove(tree.directory + "/error");
  fs::remove(tree.directory + "/status.json");
  writeJob(job + std::string(16385 - job.size(), ' '));
  expectRefusal("file too large");
}

// Every row is JSON that decodes but breaks one field rule. All of them must give the same generic
// "invalid job" reason.
TEST_F(Preflight, InvalidJobFields) {
  const std::string& id = tree.id;
  const std::string& app = tree.app;
  const std::string& data = tree.data;
  const long long pid = ::getpid();
  struct row {
    const char* name;
    std::string json;
  };
  // The rows cover: the id must be lower-case, with no braces or escapes; parent must not be 1, 0
  // or negative; data must be absolute with no NUL; and app must be absolute and named exactly
  // Holvirac.app.
  const row rows[] = {
      {"null", "null"},
      {"upper-case id", jobJson("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", app, data, pid)},
      {"id with newline", jobJson(id + "\\n", app, data, pid)},
      {"id in braces", jobJson("{" + id + "}", app, data, pid)},
      {"parent 1", jobJson(id, app, data, 1)},
      {"parent 0", jobJson(id, app, data, 0)},
      {"parent negative", jobJson(id, app, data, -7)},
      {"relative data", jobJson(id, app, "data", pid)},
      {"no app", R"({"id":")" + id + R"(","data":")" + data + R"(","parent":99})"},
      {"relative app", jobJson(id, "Holvirac.app", data, pid)},
      {"bundle name case", jobJson(id, tree.apps + "/holvirac.app", data, pid)},
      {"other bundle name", jobJson(id, tree.apps + "/Other.app", data, pid)},
      {"nul in data", jobJson(id, app, data + "\\u0000/x", pid)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    writeJob(r.json);
    expectRefusal("invalid job");
  }
}

// Malformed or wrongly typed JSON must be refused with its decoding error, never with "invalid
// job". Keeping the two apart shows the failure came from decoding, not from the field checks.
TEST_F(Preflight, DecodingErrorsAreReported) {
  for (const char* json : {"", "[1]", "{} {}", R"({"parent":"42"})", R"({"parent":1.5})"}) {
    SCOPED_TRACE(json);
    writeJob(json);
    auto result = runBootstrap({"-job", tree.jobFile});
    EXPECT_TRUE(result.err.starts_with(kRefused)) << result.err;
    EXPECT_NE(result.err, kRefused + "invalid job\n");
    EXPECT_EQ(result.exitCode, 1);
  }
}

TEST_F(Preflight, ParentTwoPasses) {
  // Together with the parent rows of InvalidJobFields: parent values of 1 and below are refused,
  // while 2 passes.
  writeJob(jobJson(tree.id, tree.app, tree.data, 2));
  expectAccepted();
}

TEST_F(Preflight, DataDirectoryMustResolveToItself) {
  // The data directory must match its own resolved path. A link to it, a path that does not exist,
  // and a link higher up in the path are each refused.
  fs::create_symlink(tree.data, tree.root + "/data-link");
  writeJob(jobJson(tree.id, tree.app, tree.root + "/data-link", ::getpid()));
  expectRefusal("invalid data directory");
  writeJob(jobJson(tree.id, tree.app, tree.root + "/no-such-data", ::getpid()));
  expectRefusal("invalid data directory");
  // A link in an upper element counts as well, even with a correct job file.
  fs::create_symlink(tree.root, tree.root + "/root-link");
  writeJob(jobJson(tree.id, tree.app, tree.root + "/root-link/data", ::getpid()));
  expectRefusal("invalid data directory");
}

TEST_F(Preflight, JobDirectoryMustBeTheJobsOwn) {
  // Relative job path: stays relative, so it is not the job directory.
  auto before = entries(tree.directory);
  // Calls runProgram directly, passing tree.directory as an extra argument, so only the error text
  // and the unchanged listing are checked here, not the exit code.
  auto relative = runProgram({bootstrapProgram(), "-job", "job.json"}, {}, tree.directory);
  EXPECT_EQ(relative.err, kRefused + "invalid job directory\n");
  EXPECT_EQ(entries(tree.directory), before);

  // The copy has the same content and sits in the right directory, yet it is refused. So the
  // file's name counts, not just where it lives.
  writeFile(tree.directory + "/other.json", readFile(tree.jobFile));
  expectRefusal("invalid job directory", tree.directory + "/other.json");
  fs::remove(tree.directory + "/other.json");

  // Another job's directory.
  const std::string other = tree.data + "/updates/mac/ffffffff-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // This directory sits under the same data tree but its id differs from the job's, so a job file
  // copied there is refused.
  fs::create_directories(other);
  writeFile(other + "/job.json", readFile(tree.jobFile));
  expectRefusal("invalid job directory", other + "/job.json");
}

TEST_F(Preflight, JobFileMayBeReachedThroughLinks) {
  // Links in the job file's path are accepted, unlike links in the data directory's path.
  fs::create_directory_symlink(tree.directory, tree.root + "/job-link");
  expectAccepted(tree.root + "/job-link/job.json");
}

TEST_F(Preflight, ApplicationLocation) {
  // Missing.
  writeJob(jobJson(tree.id, tree.apps + "/x/Holvirac.app", tree.data, ::getpid()));
  expectRefusal("install Holvirac in Applications first");
  // Reached through a link.
  fs::create_directory_symlink(tree.apps, tree.root + "/apps-link");
  writeJob(jobJson(tree.id, tree.root + "/apps-link/Holvirac.app", tree.data, ::getpid()));
  expectRefusal("install Holvirac in Applications first");
  // Translocated.
  const std::string translocated = tree.root + "/AppTranslocation/x/Holvirac.app";
  // The translocated copy has a valid Info.plist, so the refusal rests on where the bundle sits
  // and not on what it contains.
  fs::create_directories(translocated + "/Contents");
  fs::copy(tree.app + "/Contents/Info.plist", translocated + "/Contents/Info.plist");
  writeJob(jobJson(tree.id, translocated, tree.data, ::getpid()));
  expectRefusal("install Holvirac in Applications first");
}

TEST_F(Preflight, ApplicationUnderVolumes) {
  fs::create_directories("/Volumes");
  // Creates the folder under the real /Volumes, named after the temporary directory so it does not
  // clash with other runs, and removes it at the end.
  const std::string mounted = "/Volumes/" + fs::path(tmp.path).filename().string();
  fs::create_directories(mounted + "/Holvirac.app/Contents");
  fs::copy(tree.app + "/Contents/Info.plist", mounted + "/Holvirac.app/Contents/Info.plist");
  writeJob(jobJson(tree.id, mounted + "/Holvirac.app", tree.data, ::getpid()));
  expectRefusal("install Holvirac in Applications first");
  fs::remove_all(mounted);
}

TEST_F(Preflight, ApplicationMustBeARealBundleDirectory) {
  fs::remove_all(tree.app);
  // A regular file at the application path gives a different reason than a missing bundle gives.
  writeFile(tree.app, "not a bundle");
  expectRefusal("invalid installed application");
}

TEST_F(Preflight, BundleIdentifierThroughPlutil) {
  const std::string plistPath = tree.app + "/Contents/Info.plist";
  struct row {
    const char* name;
    std::string content;  // empty: no Info.plist at all
  };
  // The identifier must match exactly, including case. A missing key, an unparsable file and a
  // missing Info.plist all give the same reason as a wrong value.
  const row rows[] = {
      {"other identifier", infoPlist({{"CFBundleIdentifier", "com.holvirac.clientx"}})},
      {"identifier with different case",
       infoPlist({{"CFBundleIdentifier", "com.Holvirac.client"}})},
      {"no identifier", infoPlist({{"CFBundleShortVersionString", "1.0.0"}})},
      {"not a property list", "garbage"},
      {"no Info.plist", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Empty content marks the row that deletes Info.plist; the other rows overwrite it.
    if (r.content.empty()) {
      fs::remove(plistPath);
    } else {
      writeFile(plistPath, r.content);
    }
    expectRefusal("unexpected installed application");
  }
}

TEST_F(Preflight, TrailingSlashOnAppPasses) {
  // A trailing slash on the application path still passes the location and name checks.
  writeJob(jobJson(tree.id, tree.app + "/", tree.data, ::getpid()));
  expectAccepted();
}

}  // namespace
}  // namespace testing_support
