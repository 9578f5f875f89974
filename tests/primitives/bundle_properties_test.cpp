/*
 * Tests `plist`, which reads one key of a bundle's Contents/Info.plist through plutil and returns
 * the value as text, or an error carrying plutil's exit status and message. The `PlistTest`
 * fixture makes the bundle and Contents folders in a temporary directory before each test, and
 * each test writes Info.plist in XML or binary form as it needs. A last check compares the
 * configured tool directory with the test build's.
 */
#include "primitives/bundle_properties.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "build_config.h"
#include "support/test_support.h"

namespace bootstrap {
namespace {

using testing_support::shell;
using testing_support::TempDir;
using testing_support::writeFile;

// `bundle` and `infoPlist` are initialized in declaration order from `dir`, so `dir` must stay the
// first member; `SetUp` makes only the folders, so a test that writes no Info.plist sees it
// missing.
struct PlistTest : ::testing::Test {
  TempDir dir;
  std::string bundle = dir.path + "/Holvirac.app";
  std::string infoPlist = bundle + "/Contents/Info.plist";

  void SetUp() override {
    ASSERT_EQ(::mkdir(bundle.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((bundle + "/Contents").c_str(), 0755), 0);
  }
};

TEST_F(PlistTest, ReadsKeysOfAnXmlPropertyList) {
  // The version value is padded with a newline, spaces and a multibyte sequence, and its row
  // expects bare "2.4.1"; the integer 12 must come back as plain text.
  writeFile(infoPlist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n"
            "  <key>CFBundleIdentifier</key><string>com.holvirac.client</string>\n"
            "  <key>CFBundleShortVersionString</key><string>\n 2.4.1\xE2\x80\x80 </string>\n"
            "  <key>LSMinimumSystemVersion</key><integer>12</integer>\n"
            "</dict>\n</plist>\n");
  struct row {
    const char* name;
    std::string bundle;
    std::string key;
    std::string value;
  };
  // The trailing-slash row shows that a bundle path ending in "/" still finds the same Info.plist.
  const row rows[] = {
      {"identifier", bundle, "CFBundleIdentifier", "com.holvirac.client"},
      {"surrounding white space removed", bundle, "CFBundleShortVersionString", "2.4.1"},
      {"number printed plainly", bundle, "LSMinimumSystemVersion", "12"},
      {"bundle path with a trailing slash", bundle + "/", "CFBundleIdentifier",
       "com.holvirac.client"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto value = plist(r.bundle, r.key);
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, r.value);
  }
}

TEST_F(PlistTest, ReadsKeysOfABinaryPropertyList) {
  // python3's plistlib writes the file in binary format; `shell` returns the command's status,
  // expected to be 0, and the path is single-quoted for the shell.
  ASSERT_EQ(
      shell("/usr/bin/python3 -c 'import plistlib,sys; "
            "plistlib.dump({\"CFBundleShortVersionString\": \"3.0.0\"}, open(sys.argv[1], \"wb\"), "
            "fmt=plistlib.FMT_BINARY)' '" +
            infoPlist + "'"),
      0);
  auto value = plist(bundle, "CFBundleShortVersionString");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, "3.0.0");
}

TEST_F(PlistTest, MissingFileOrKeyFailsWithPlutilsStatusAndMessage) {
  // No Info.plist exists yet, so plutil fails; the message is plutil's exit status followed by its
  // own text, which names the full file path.
  auto missingFile = plist(bundle, "CFBundleIdentifier");
  ASSERT_FALSE(missingFile);
  EXPECT_EQ(missingFile.error().message, "plutil: exit status 1: " + infoPlist +
                                             ": cannot read file: No such file or directory");

  writeFile(infoPlist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleName</key><string>Holvirac</string></dict></plist>\n");
  // The file now exists but lacks the key, giving the same exit status with a different message.
  auto missingKey = plist(bundle, "CFBundleIdentifier");
  ASSERT_FALSE(missingKey);
  EXPECT_EQ(missingKey.error().message,
            "plutil: exit status 1: " + infoPlist + ": no value at key CFBundleIdentifier");
}

// `kToolDir` must equal the directory the test build configures, so the `plist` calls above ran
// the plutil found there.
TEST(PlistToolTest, RunsPlutilFromTheToolDirectory) {
  // This build runs the stand-in of the repository, which these tests exercise.
  EXPECT_EQ(std::string(kToolDir), std::string(BOOTSTRAP_TEST_TOOL_DIR));
}

}  // namespace
}  // namespace bootstrap
