/*
 * Tests finishRun, which ends a run from a validated job and either a Status or an error. On
 * success the job directory is expected to go only when it has a "mount" subdirectory with nothing
 * mounted there and the job's id and data match the tree. In every other case it stays. On failure
 * it returns 1, prints the message to stderr and stores it in the directory's "error" file. Each
 * test gets a fresh tree from makeJobTree.
 */
#include "outcome/outcome.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "job_tree.h"

namespace bootstrap {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

struct Outcome : ::testing::Test {
  TempDir tmp;
  testing_support::jobTree tree = testing_support::makeJobTree(tmp.path);
  // Built from the tree's own id, app and data, with 2 as Parent, so by default the job names the
  // directory the tests expect removed.
  validatedJob job{{tree.id, tree.app, tree.data, 2}, tree.directory};
};

TEST_F(Outcome, SuccessRemovesTheJobDirectoryWhenNothingIsMounted) {
  fs::create_directory(tree.directory + "/mount");
  testing_support::writeFile(tree.directory + "/status.json", "{}");
  EXPECT_EQ(finishRun(job, Status{}), 0);
  EXPECT_FALSE(fs::exists(tree.directory));
  // Removal stops at the job directory, and the data tree's updates/mac path survives.
  EXPECT_TRUE(fs::exists(tree.data + "/updates/mac"));
}

TEST_F(Outcome, SuccessKeepsTheJobDirectoryWithoutAMountDirectory) {
  EXPECT_EQ(finishRun(job, Status{}), 0);
  EXPECT_TRUE(fs::exists(tree.jobFile));
}

TEST_F(Outcome, SuccessKeepsTheJobDirectoryWhileSomethingIsMounted) {
  const std::string mount = tree.directory + "/mount";
  fs::create_directory(mount);
  // Mounting tmpfs needs root; without it this assert fails rather than skipping.
  ASSERT_EQ(::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=1m"), 0) << "needs root";
  testing_support::writeFile(mount + "/inside", "x");
  EXPECT_EQ(finishRun(job, Status{}), 0);
  EXPECT_TRUE(fs::exists(mount + "/inside"));
  EXPECT_TRUE(fs::exists(tree.jobFile));
  // Reached even if an EXPECT above failed, because EXPECT does not return. Only a failed ASSERT
  // earlier would leave the mount in place.
  ASSERT_EQ(::umount(mount.c_str()), 0);
}

TEST_F(Outcome, SuccessKeepsADirectoryThatIsNotTheJobsOwn) {
  fs::create_directory(tree.directory + "/mount");
  struct row {
    const char* name;
    validatedJob job;
  };
  const row rows[] = {
      {"data differs", {{tree.id, tree.app, tree.root, 2}, tree.directory}},
      {"id differs",
       {{"ffffffff-4e5f-4a6b-8c7d-9e0f1a2b3c4d", tree.app, tree.data, 2}, tree.directory}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(finishRun(r.job, Status{}), 0);
    EXPECT_TRUE(fs::exists(tree.jobFile));
  }
}

TEST_F(Outcome, FailureWritesTheErrorFile) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(finishRun(job, std::unexpected(makeError("update canceled"))), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "bootstrap failed: update canceled\n");
  EXPECT_EQ(testing_support::readFile(tree.directory + "/error"), "update canceled");
  // error.next is the error path plus ".next", the temporary name atomic uses, and none may be
  // left.
  EXPECT_FALSE(fs::exists(tree.directory + "/error.next"));
}

}  // namespace
}  // namespace bootstrap
