// The installed bootstrap against special files and links planted where it reads or writes
// its files: no run waits on a FIFO, and no temporary is written through a link: a planted
// temporary is removed and made afresh.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>

#include "update_sandbox.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// Fifo puts a named pipe at the entry, Link a symbolic link to the test's target file, and
// HardLink a second name for that same target, so a write through either kind of link would change
// the target's bytes.
enum class plant { Fifo, Link, HardLink };
// What the installed application must look like after the run, checked by expectEnding.
enum class ending { Untouched, RolledBack, Updated };

struct hostileCase {
  const char* name;
  plant kind;
  std::string entry;       // relative to the job directory
  std::string parentMode;  // HOLVIRAC_TEST_HANDOFF; empty: no parent ever hands off
  std::string readyMode;   // HOLVIRAC_TEST_READY of the new application
  bool cancel;             // a cancel marker from the start, so that the run fails at once
  // The run's whole expected output, built from the sandbox because paths in messages depend on
  // it; an empty string means success and exit code 0.
  std::function<std::string(const updateSandbox&)> output;
  ending end;
};

std::string failed(const std::string& message) { return "bootstrap failed: " + message + "\n"; }
// An entry beginning with "../" lands beside the job directory rather than inside it.
std::string inJob(const updateSandbox& box, const std::string& name) {
  return box.directory + "/" + name;
}
std::string notRegular(const updateSandbox& box, const std::string& name) {
  return failed("open " + inJob(box, name) + ": not a regular file");
}

// Rows whose entry is a temporary still end Updated or with their step's own failure, because the
// planted temporary is removed and written afresh. FifoImage ends in a digest mismatch rather than
// an open error.
const hostileCase kCases[] = {
    {"FifoJobFile", plant::Fifo, "job.json", "", "", false,
     [](const updateSandbox& box) {
       // A refused job file fails in preflight under its own prefix, and the test then expects
       // neither status.json nor error to exist.
       return "bootstrap preflight failed: open " + box.jobFile + ": not a regular file\n";
     },
     ending::Untouched},
    {"FifoManifest", plant::Fifo, "manifest.json", "", "", false,
     [](const updateSandbox& box) { return notRegular(box, "manifest.json"); }, ending::Untouched},
    {"FifoSignature", plant::Fifo, "manifest.sig", "", "", false,
     [](const updateSandbox& box) { return notRegular(box, "manifest.sig"); }, ending::Untouched},
    {"FifoImage", plant::Fifo, "update.dmg", "", "", false,
     [](const updateSandbox&) { return failed("update digest mismatch"); }, ending::Untouched},
    {"FifoCommit", plant::Fifo, "commit", "", "", false,
     [](const updateSandbox&) { return failed("application hand-off not confirmed"); },
     ending::Untouched},
    {"FifoReady", plant::Fifo, "ready", "now", "never", false,
     [](const updateSandbox&) { return failed("updated application did not become ready"); },
     ending::RolledBack},
    {"FifoStatusTemporary", plant::Fifo, "status.json.next", "now", "stay", false,
     [](const updateSandbox&) { return std::string(); }, ending::Updated},
    {"FifoPreparedTemporary", plant::Fifo, "prepared.next", "now", "stay", false,
     [](const updateSandbox&) { return std::string(); }, ending::Updated},
    {"FifoAcceptedTemporary", plant::Fifo, "accepted.next", "now", "stay", false,
     [](const updateSandbox&) { return std::string(); }, ending::Updated},
    {"FifoErrorTemporary", plant::Fifo, "error.next", "", "", true,
     [](const updateSandbox&) { return failed("update canceled"); }, ending::Untouched},
    {"FifoFailureRecordTemporary", plant::Fifo, "../failure.json.next", "now", "exit-without",
     false, [](const updateSandbox&) { return failed("updated application exited before ready"); },
     ending::RolledBack},
    {"LinkStatusTemporary", plant::Link, "status.json.next", "now", "stay", false,
     [](const updateSandbox&) { return std::string(); }, ending::Updated},
    {"LinkPreparedTemporary", plant::Link, "prepared.next", "now", "stay", false,
     [](const updateSandbox&) { return std::string(); }, ending::Updated},
    {"LinkAcceptedTemporary", plant::Link, "accepted.next", "now", "stay", false,
     [](const updateSandbox&) { return std::string(); }, ending::Updated},
    {"LinkErrorTemporary", plant::Link, "error.next", "", "", true,
     [](const updateSandbox&) { return failed("update canceled"); }, ending::Untouched},
    {"LinkFailureRecordTemporary", plant::Link, "../failure.json.next", "now", "exit-without",
     false, [](const updateSandbox&) { return failed("updated application exited before ready"); },
     ending::RolledBack},
    {"HardLinkStatusTemporary", plant::HardLink, "status.json.next", "now", "stay", false,
     [](const updateSandbox&) { return std::string(); }, ending::Updated},
    {"HardLinkFailureRecordTemporary", plant::HardLink, "../failure.json.next", "now",
     "exit-without", false,
     [](const updateSandbox&) { return failed("updated application exited before ready"); },
     ending::RolledBack},
};

// Test names show the row's name instead of the row's bytes.
void PrintTo(const hostileCase& c, std::ostream* out) { *out << c.name; }

// The fixture carries no state; each test reads its row through GetParam.
struct HostileEntries : ::testing::TestWithParam<hostileCase> {};

// The old entry is removed first because writeJob or startParent may already have written a
// regular file at that name. The target is used only by the two link kinds.
void plantEntry(const updateSandbox& box, const hostileCase& c, const std::string& target) {
  const std::string path = inJob(box, c.entry);
  fs::remove(path);
  if (c.kind == plant::Fifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  } else if (c.kind == plant::Link) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  } else {
    ASSERT_EQ(::link(target.c_str(), path.c_str()), 0);
  }
}

// Checks shared by every row: no mounts left and no staging, previous or failed bundle, then the
// outcome chosen by the row's ending.
void expectEnding(const updateSandbox& box, const hostileCase& c) {
  EXPECT_TRUE(mountsUnder(box.root).empty());
  for (const char* kind : {"staging", "previous", "failed"})
    EXPECT_FALSE(exists(box.sibling(kind))) << kind;
  switch (c.end) {
    case ending::Untouched:
      EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
      EXPECT_TRUE(box.appLogLines("--holvirac-update-ticket=").empty());
      EXPECT_TRUE(box.appLogLines("--holvirac-update-rollback=").empty());
      break;
    case ending::RolledBack:
      EXPECT_EQ(treeSnapshot(box.app), box.installedSnapshot);
      // The bootstrap does not wait for the relaunched application, which logs its start
      // on its own time.
      EXPECT_TRUE(box.waitFor(
          [&] { return box.appLogLines("--holvirac-update-rollback=").size() == 1u; }, 30));
      break;
    case ending::Updated:
      EXPECT_EQ(updateSandbox::bundleVersion(box.app), "1.1.0");
      // The job directory is removed only after a confirmed update.
      EXPECT_FALSE(exists(box.directory));
      break;
  }
}

TEST_P(HostileEntries, RunEndsWithTheStepsOwnOutcome) {
  const hostileCase& c = GetParam();
  updateSandbox box;
  // Without a parent no application ever hands off, so these rows must fail before any move or be
  // canceled.
  if (c.parentMode.empty()) {
    box.writeJob();
  } else {
    box.startParent(c.parentMode);
  }
  const std::string target = box.root + "/link-target";
  writeFile(target, "not to be written");
  plantEntry(box, c, target);
  // The cancel marker is written after planting, so it is already present when the run starts.
  if (c.cancel) writeFile(inJob(box, "cancel"), "");

  std::map<std::string, std::string> env;
  if (!c.readyMode.empty()) env["HOLVIRAC_TEST_READY"] = c.readyMode;
  // waitRun gives up after 5 minutes: a run blocked on the entry fails here.
  auto outcome = box.runUpdate(env);
  // Built after the run, once the sandbox's paths are settled.
  const std::string expected = c.output(box);
  EXPECT_EQ(outcome.output, expected);
  EXPECT_EQ(outcome.exitCode, expected.empty() ? 0 : 1);
  const std::string prefix = "bootstrap failed: ";
  if (expected.starts_with("bootstrap preflight failed: ")) {
    EXPECT_FALSE(exists(inJob(box, "status.json"))) << "a refused job writes nothing";
    EXPECT_FALSE(exists(inJob(box, "error")));
  } else if (expected.starts_with(prefix)) {
    // The error file holds the message without prefix or newline; for example "bootstrap failed:
    // update canceled\n" drops its 18-character prefix and its final newline, leaving "update
    // canceled".
    EXPECT_EQ(readFile(inJob(box, "error")),
              expected.substr(prefix.size(), expected.size() - prefix.size() - 1));
  }
  // The target keeps its text, so nothing was written through a symbolic or hard link; for FIFO
  // rows it was never linked and trivially keeps it.
  EXPECT_EQ(readFile(target), "not to be written");
  expectEnding(box, c);
}

// Each instance is named by its row, for example
// Planted/HostileEntries.RunEndsWithTheStepsOwnOutcome/FifoJobFile.
INSTANTIATE_TEST_SUITE_P(Planted, HostileEntries, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testing_support
