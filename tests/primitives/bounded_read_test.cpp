#include "primitives/bounded_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"

namespace bootstrap {
namespace {

using testing_support::TempDir;
using testing_support::writeFile;

TEST(LimitedTest, ReadsWholeFilesUpToTheCap) {
  TempDir dir;
  struct row {
    const char* name;
    std::string content;
    std::int64_t cap;
  };
  const row rows[] = {
      {"exactly the cap", std::string(128, 'a'), 128},
      {"empty file", "", 128},
      {"binary bytes", std::string("\0\xff\n\0", 4), 4},
      {"larger than one read", std::string(200000, 'b'), 200000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.path + "/file";
    writeFile(path, r.content);
    auto got = limited(path, r.cap);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, r.content);
  }
}

TEST(LimitedTest, MoreThanTheCapIsTooLarge) {
  TempDir dir;
  writeFile(dir.path + "/big", std::string(129, 'a'));
  auto got = limited(dir.path + "/big", 128);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "file too large");
}

TEST(LimitedTest, StopsReadingOneBytePastTheCap) {
  // An endless file: reading it whole would never end.
  auto got = limited("/dev/zero", 1000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "file too large");
}

TEST(LimitedTest, CountsBytesReadNotTheRecordedSize) {
  // /proc files record a size of 0 but have content.
  auto got = limited("/proc/self/status", 65536);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_NE(got->find("Pid:"), std::string::npos);
}

TEST(LimitedTest, FollowsAFinalSymbolicLink) {
  TempDir dir;
  writeFile(dir.path + "/target", "through the link");
  ASSERT_EQ(::symlink((dir.path + "/target").c_str(), (dir.path + "/link").c_str()), 0);
  auto got = limited(dir.path + "/link", 128);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "through the link");
}

TEST(LimitedTest, ReportsTheFailingOperation) {
  TempDir dir;
  writeFile(dir.path + "/file", "x");
  struct row {
    const char* name;
    std::string path;
    std::string message;
  };
  const row rows[] = {
      {"missing path", dir.path + "/missing",
       "open " + dir.path + "/missing: no such file or directory"},
      {"empty path", "", "open : no such file or directory"},
      {"directory", dir.path, "read " + dir.path + ": is a directory"},
      {"element not a directory", dir.path + "/file/x",
       "open " + dir.path + "/file/x: not a directory"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = limited(r.path, 128);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, r.message);
  }
}

}  // namespace
}  // namespace bootstrap
