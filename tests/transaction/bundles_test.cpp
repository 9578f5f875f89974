/*
 * Tests sibling naming and removeBundle, which deletes one job's sibling bundle inside an
 * application parent. The fixture makes a parent holding an installed bundle, plus an outside
 * directory. Each test sets up bundles or traps, calls removeBundle with the parent, job id and
 * kind, then checks the result and that nothing outside the sibling changed. Cases cover path
 * guards, entries that are not directories, links inside, a very deep tree under a low descriptor
 * limit, an immutable file, and directories swapped for links during removal.
 */
#include "transaction/bundles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "primitives/protocol.h"
#include "support/test_support.h"

namespace bootstrap {
namespace {

namespace fs = std::filesystem;
using testing_support::exists;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr char kId[] = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
// Same shape as kId, so a path built with it differs from this job's sibling only in the id.
constexpr char kOtherId[] = "7c4b1a2e-0d9f-4a3b-8e6c-5f1d2c3b4a59";

TEST(SiblingBundleTest, NamesCarryKindAndJobId) {
  EXPECT_EQ(protocol::siblingName("staging", kId),
            std::string(".Holvirac-staging-") + kId + ".app");
  EXPECT_EQ(siblingPath("/Applications", "previous", kId),
            std::string("/Applications/.Holvirac-previous-") + kId + ".app");
  EXPECT_EQ(siblingPath("/", "failed", kId), std::string("/.Holvirac-failed-") + kId + ".app");
}

// An application parent holding the installed bundle, and a directory outside it that a
// removal must never reach.
class RemoveBundleTest : public ::testing::Test {
 protected:
  // parent and outside both lie under tmp, and neither contains the other.
  RemoveBundleTest() : parent(tmp.path + "/Applications"), outside(tmp.path + "/outside") {
    fs::create_directories(parent + "/Holvirac.app/Contents");
    writeFile(parent + "/Holvirac.app/Contents/Info.plist", "installed");
    fs::create_directories(outside + "/sub");
    // Each outside file holds its own relative name, which expectOutsideIntact reads back.
    for (const char* name : {"a", "b", "sub/c"}) writeFile(outside + "/" + name, name);
  }

  // A small bundle at `path`.
  static void makeBundle(const std::string& path) {
    fs::create_directories(path + "/Contents/MacOS");
    writeFile(path + "/Contents/MacOS/Holvirac", "binary", 0755);
    writeFile(path + "/Contents/Info.plist", "plist");
  }

  void expectOutsideIntact() const {
    EXPECT_EQ(readFile(outside + "/a"), "a");
    EXPECT_EQ(readFile(outside + "/b"), "b");
    EXPECT_EQ(readFile(outside + "/sub/c"), "sub/c");
    EXPECT_EQ(readFile(parent + "/Holvirac.app/Contents/Info.plist"), "installed");
  }

  std::string staging() const { return siblingPath(parent, "staging", kId); }

  TempDir tmp;
  std::string parent;
  std::string outside;
};

// Each row builds a real bundle at a path that differs from this job's staging sibling in one way.
// Removal must refuse on the path alone and leave the bundle, which the row then deletes itself.
TEST_F(RemoveBundleTest, RefusesAnythingButThisJobsSibling) {
  struct row {
    const char* name;
    std::string path;
  };
  const std::vector<row> rows = {
      {"another job's id", siblingPath(parent, "staging", kOtherId)},
      {"another kind word", siblingPath(parent, "previous", kId)},
      {"another directory", siblingPath(outside, "staging", kId)},
      {"a subdirectory of the parent", siblingPath(parent + "/Holvirac.app", "staging", kId)},
      {"the installed bundle", parent + "/Holvirac.app"},
      {"a trailing slash", staging() + "/"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    makeBundle(r.path);
    const auto result = removeBundle(r.path, parent, kId, "staging");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "cleanup escaped application parent");
    EXPECT_EQ(readFile(r.path + "/Contents/Info.plist"), "plist");
    fs::remove_all(r.path);
  }
}

// The guards compare texts; what they approved is what goes, wherever ".." through a link
// in the given path would lead.
TEST_F(RemoveBundleTest, RemovesTheEntryTheGuardsApproved) {
  // parent/link points to outside/sub, so the kernel resolves parent/link/../NAME to outside/NAME,
  // while as text it reduces to parent/NAME. The expectations show the textual result is removed
  // and the outside copy stays.
  const std::string name = protocol::siblingName("staging", kId);
  makeBundle(staging());
  makeBundle(outside + "/" + name);
  fs::create_symlink(outside + "/sub", parent + "/link");
  ASSERT_TRUE(removeBundle(parent + "/link/../" + name, parent, kId, "staging"));
  EXPECT_FALSE(exists(staging()));
  EXPECT_EQ(readFile(outside + "/" + name + "/Contents/Info.plist"), "plist");
}

// A missing sibling and a missing parent both count as success.
TEST_F(RemoveBundleTest, NothingThereIsSuccess) {
  EXPECT_TRUE(removeBundle(staging(), parent, kId, "staging"));
  const std::string missingParent = tmp.path + "/gone";
  EXPECT_TRUE(
      removeBundle(siblingPath(missingParent, "failed", kId), missingParent, kId, "failed"));
  expectOutsideIntact();
}

// Each row puts something other than a directory at the staging path. The unchanged inode shows
// the entry was neither replaced nor removed, and the link target's bundle is checked as well.
TEST_F(RemoveBundleTest, RefusesWhatIsNotARealDirectory) {
  const std::string elsewhere = outside + "/Holvirac.app";
  makeBundle(elsewhere);
  struct row {
    const char* name;
    void (*make)(const std::string& at, const std::string& elsewhere);
  };
  const row rows[] = {
      {"a link to a real bundle", [](auto& at, auto& to) { fs::create_symlink(to, at); }},
      {"a dangling link", [](auto& at, auto&) { fs::create_symlink("/nonexistent/x.app", at); }},
      {"a regular file", [](auto& at, auto&) { writeFile(at, "file"); }},
      {"a named pipe", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.make(staging(), elsewhere);
    struct stat before;
    ASSERT_EQ(::lstat(staging().c_str(), &before), 0);
    const auto result = removeBundle(staging(), parent, kId, "staging");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "cleanup target invalid");
    struct stat after;
    ASSERT_EQ(::lstat(staging().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readFile(elsewhere + "/Contents/Info.plist"), "plist");
    // unlink clears a link, a file or a FIFO alike, ready for the next row.
    ASSERT_EQ(::unlink(staging().c_str()), 0);
  }
  expectOutsideIntact();
}

TEST_F(RemoveBundleTest, ApplicationParentThatIsAFileIsInvalidTarget) {
  const std::string fileParent = tmp.path + "/file";
  writeFile(fileParent, "x");
  const auto result =
      removeBundle(siblingPath(fileParent, "staging", kId), fileParent, kId, "staging");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "cleanup target invalid");
  EXPECT_EQ(readFile(fileParent), "x");
}

// The links point at an outside directory, an outside file, the installed bundle, the parent and
// nothing. Each is removed as an entry, and the FIFO is never opened.
TEST_F(RemoveBundleTest, RemovesLinksInsideWithoutFollowingThem) {
  makeBundle(staging());
  const std::string res = staging() + "/Contents/Resources";
  fs::create_directories(res + "/nested/empty");
  writeFile(res + "/nested/file", "n");
  fs::create_symlink(outside, res + "/to-outside-dir");
  fs::create_symlink(outside + "/a", res + "/to-outside-file");
  // From Resources/nested, four ".." steps reach the parent, so this link resolves to the
  // installed bundle.
  fs::create_symlink("../../../../Holvirac.app", res + "/nested/to-installed");
  fs::create_symlink("..", res + "/to-parent");
  fs::create_symlink("/nonexistent", res + "/dangling");
  ASSERT_EQ(::mkfifo((res + "/pipe").c_str(), 0600), 0);

  ASSERT_TRUE(removeBundle(staging(), parent, kId, "staging"));
  EXPECT_FALSE(exists(staging()));
  expectOutsideIntact();
  EXPECT_TRUE(exists(parent + "/Holvirac.app"));
}

TEST_F(RemoveBundleTest, RemovesDeepTreeWithFewDescriptors) {
  makeBundle(staging());
  // Deeper than any path the system would accept, with entries left at every level
  // to remove after the walk climbs back up.
  constexpr int kDepth = 3000;
  {
    // Built with *at calls relative to one descriptor, since the full path exceeds what the system
    // accepts. Each level's descriptor is closed once the next is open, so at most two are held.
    int fd = ::open(staging().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
      ASSERT_EQ(::mkdirat(fd, "e", 0755), 0);
      const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      ::close(file);
      ASSERT_EQ(::symlinkat(outside.c_str(), fd, "l"), 0);
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      ASSERT_GE(next, 0);
      fd = next;
    }
    ::close(fd);
  }

  // A walk that holds one descriptor per level runs out of them here.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit lowered = saved;
  // 256 descriptors are far fewer than the 3000 levels. The limit is restored before any assertion
  // on the result, so a failure does not leave it lowered.
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto result = removeBundle(staging(), parent, kId, "staging");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(exists(staging()));
  expectOutsideIntact();
}

TEST_F(RemoveBundleTest, ReportsTheEntryThatCouldNotBeRemoved) {
  makeBundle(staging());
  const std::string pinned = staging() + "/Contents/Pinned";
  writeFile(pinned, "pinned");
  // chattr +i needs privilege and a file system that supports the attribute; without either the
  // test is skipped.
  if (testing_support::shell("chattr +i '" + pinned + "' 2>/dev/null") != 0)
    GTEST_SKIP() << "immutable files unavailable here";
  const auto result = removeBundle(staging(), parent, kId, "staging");
  // The flag is cleared before asserting, so TempDir can still delete the file whatever the
  // outcome.
  testing_support::shell("chattr -i '" + pinned + "'");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "remove " + pinned + ": operation not permitted");
  EXPECT_EQ(readFile(pinned), "pinned");
}

// Another process swaps a directory inside the bundle for a link to the outside while
// the removal runs; whatever the interleaving, nothing outside is touched.
TEST_F(RemoveBundleTest, DirectorySwappedForLinkDuringRemovalStaysInside) {
  constexpr int kOutsideFiles = 64;
  for (int i = 0; i < kOutsideFiles; ++i) writeFile(outside + "/sub/o" + std::to_string(i), "o");

  // Sixty rounds vary the interleaving between the removal and the swapper.
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    makeBundle(staging());
    const std::string contents = staging() + "/Contents";
    for (const char* dir : {"/Resources", "/Resources/inner"}) {
      fs::create_directories(contents + dir);
      for (int i = 0; i < 100; ++i) writeFile(contents + dir + "/r" + std::to_string(i), "r");
    }

    std::atomic<bool> stop = false;
    // Renames Resources, then its inner directory, aside; puts a link to the outside in each
    // place; then restores them. Each swap runs only if its rename succeeded, so directories
    // already removed are no longer swapped.
    std::thread swapper([&] {
      const std::string real = contents + "/Resources";
      const std::string aside = contents + "/Aside";
      const std::string inner = real + "/inner";
      const std::string innerAside = real + "/innerAside";
      while (!stop.load()) {
        if (::rename(real.c_str(), aside.c_str()) == 0) {
          static_cast<void>(::symlink((outside + "/sub").c_str(), real.c_str()));
          std::this_thread::yield();
          static_cast<void>(::unlink(real.c_str()));
          static_cast<void>(::rename(aside.c_str(), real.c_str()));
        }
        if (::rename(inner.c_str(), innerAside.c_str()) == 0) {
          static_cast<void>(::symlink(outside.c_str(), inner.c_str()));
          std::this_thread::yield();
          static_cast<void>(::unlink(inner.c_str()));
          static_cast<void>(::rename(innerAside.c_str(), inner.c_str()));
        }
      }
    });
    // Either outcome is allowed while the swapper runs; what is left goes afterwards.
    static_cast<void>(removeBundle(staging(), parent, kId, "staging"));
    stop = true;
    swapper.join();
    // With the swapper stopped, a second removal must succeed and leave nothing behind.
    const auto again = removeBundle(staging(), parent, kId, "staging");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(exists(staging()));

    expectOutsideIntact();
    int left = 0;
    // All 64 files in outside/sub must survive every round.
    for (int i = 0; i < kOutsideFiles; ++i) left += exists(outside + "/sub/o" + std::to_string(i));
    ASSERT_EQ(left, kOutsideFiles);
  }
}

}  // namespace
}  // namespace bootstrap
