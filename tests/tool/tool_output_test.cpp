// What the tools print of outside text, and how the installed tools print it.
#include "tool_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/test_support.h"

namespace bootstrap {
namespace {

using testing_support::processResult;
using testing_support::runProgram;

TEST(ToolOutput, OutsideTextReachesNoTerminalRaw) {
  struct row {
    const char* name;
    std::string text, shown;
  };
  const row rows[] = {
      {"plain text stays", "GET https://a/b: status 404", "GET https://a/b: status 404"},
      {"UTF-8 stays", "caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
      {"text escaped already stays as it came", R"(Location: https://a/\x1b[2J)",
       R"(Location: https://a/\x1b[2J)"},
      {"an escape sequence", "Location: https://a/\x1b]0;owned\x07",
       R"(Location: https://a/\x1b]0;owned\x07)"},
      {"a line break and a carriage return", "a\r\nb", R"(a\x0d\x0ab)"},
      {"invalid UTF-8", "a\xff\xc3(b", R"(a\xff\xc3(b)"},
      {"a C1 control, the one-byte CSI",
       "a\xc2\x9b"
       "2Jb",
       R"(a\xc2\x9b2Jb)"},
      {"a character just past the C1 range stays", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
      {"a backslash beside a control byte, escaped too, so both read one way", "\\\x7f",
       R"(\x5c\x7f)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(shown(r.text), r.shown);
  }
  EXPECT_EQ(shownJson("{\"a\":\"x\x7fy\\u001b\xc2\x9b\xc2\xa9\"}"),
            "{\"a\":\"x\\u007fy\\u001b\\u009b\xc2\xa9\"}");
}

const std::string kUpdateTool = std::string(BOOTSTRAP_TEST_INSTALLED_BIN) + "/holvirac-update";

// A request the library refuses before it downloads anything is a usage error, as in
// `check`; the URL it names is shown escaped.
TEST(ToolOutput, DownloadRefusesABadRequestAsAUsageError) {
  testing_support::TempDir tmp;
  const std::string sha(64, 'a');
  const auto download = [&](const std::string& size, const std::string& digest,
                            const std::string& image) {
    return std::vector<std::string>{kUpdateTool,   "download",
                                    "--data",      tmp.path,
                                    "--version",   "1.1.0",
                                    "--size",      size,
                                    "--sha256",    digest,
                                    "--image",     image,
                                    "--manifest",  "https://127.0.0.1:9/m",
                                    "--signature", "https://127.0.0.1:9/s"};
  };
  struct row {
    const char* name;
    std::vector<std::string> argv;
    std::string err;
  };
  const std::string usage = "Run 'holvirac-update download --help' for usage.\n";
  const row rows[] = {
      {"a digest of 3 digits", download("1200000", "abc", "https://127.0.0.1:9/i"),
       "holvirac-update: invalid image SHA-256\n" + usage},
      {"a size below the smallest image", download("12", sha, "https://127.0.0.1:9/i"),
       "holvirac-update: invalid image size\n" + usage},
      {"an http URL with an escape sequence in it",
       download("1200000", sha, "http://127.0.0.1:9/\x1b]0;owned\x07"),
       "holvirac-update: not an https:// URL: http://127.0.0.1:9/\\x1b]0;owned\\x07\n" + usage},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const processResult run = runProgram(r.argv);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, r.err);
    EXPECT_EQ(run.out, "");
  }
}

// A file's text in the publisher's messages: an escape sequence written as JSON escapes
// in releases.json decodes to raw bytes, which the message shows escaped.
TEST(ToolOutput, PublisherShowsFileTextEscaped) {
  testing_support::TempDir tmp;
  testing_support::writeFile(
      tmp.path + "/releases.json",
      R"({"releases":[{"version":"1.0.0\u001b]0;owned\u0007","channel":"stable"}]})");
  const processResult run =
      runProgram({BOOTSTRAP_TEST_PUBLISHER, "feed", "--releases", tmp.path + "/releases.json",
                  "--out", tmp.path + "/feed.json", "--unsigned"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err,
            "update-publisher: release \"1.0.0\\x1b]0;owned\\x07\": not MAJOR.MINOR.PATCH\n");
}

// An answer that cannot be written (standard output on a full disk) is a failure, said on
// standard error, never the exit status of an answer given: a script would act on nothing.
TEST(ToolOutput, AnAnswerLostOnStandardOutputFails) {
  struct row {
    const char* name;
    std::vector<std::string> argv;
    std::string error;
  };
  const row rows[] = {
      {"holvirac-update's usage",
       {kUpdateTool, "--help"},
       "holvirac-update: write standard output: No space left on device\n"},
      {"update-publisher's usage",
       {BOOTSTRAP_TEST_PUBLISHER, "feed", "--help"},
       "update-publisher: write standard output: No space left on device\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
    argv.insert(argv.end(), r.argv.begin(), r.argv.end());
    const processResult result = runProgram(argv);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, r.error);
  }
}

}  // namespace
}  // namespace bootstrap
