// holvirac-update download, the installed program, against nginx: what a person at a
// terminal and a script see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download_support.h"
#include "support/fixtures.h"
#include "support/https_server.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;

// Path of the installed holvirac-update, the program every test here runs as a separate process.
const std::string kTool = std::string(BOOTSTRAP_TEST_INSTALLED_BIN) + "/holvirac-update";

// Builds the argument list for one mirror; the positions matter below: 5 is the version, 7 the
// size, and 11, 13 and 15 are the manifest, signature and image URLs.
std::vector<std::string> downloadArguments(const std::string& data, const publishedRelease& served,
                                           const std::vector<std::string>& urls) {
  return {kTool,        "download",  "--data",      data,       "--version",
          "1.1.0",      "--size",    "1200000",     "--sha256", served.release.sha256,
          "--manifest", urls[0],     "--signature", urls[1],    "--image",
          urls[2],      "--ca-file", caFile()};
}

// Splits on '\n' and drops any text after the last newline, so "a\nb" gives {"a"} and an empty
// string gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// Without a terminal, progress goes to stderr as plain lines (11 here, from 0% to 100%), and
// stdout holds one JSON report naming the download directory and the job.
TEST(DownloadCommand, PlainLinesThenTheReportAndTheJob) {
  const publishedRelease served("command");
  TempDir temp;
  const std::string app = makeBundle(temp.path + "/Applications/Holvirac.app", "1.0.0");
  auto argv = downloadArguments(temp.path, served, served.onNginx());
  argv.insert(argv.end(), {"--app", app});
  const processResult run = runProgram(argv);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto lines = linesOf(run.err);
  ASSERT_EQ(lines.size(), 11u) << run.err;
  EXPECT_EQ(lines.front(), "image: 0 of 1200000 bytes (0%)");
  EXPECT_EQ(lines.back(), "image: 1200000 of 1200000 bytes (100%)");
  const std::string directory = temp.path + "/updates/downloads/1.1.0-" + served.release.sha256;
  const std::string jobs = temp.path + "/updates/mac/";
  ASSERT_TRUE(
      run.out.starts_with("{\"attempts\":1,\"directory\":\"" + directory + "\",\"job\":\"" + jobs))
      << run.out;
  EXPECT_TRUE(run.out.ends_with("\",\"received\":1200000,\"resumedFrom\":0}\n")) << run.out;
  // The job's folder is taken as the jobs prefix plus the next 36 characters of the report.
  const std::string job = run.out.substr(run.out.find(jobs), jobs.size() + 36);
  EXPECT_EQ(readFile(job + "/update.dmg"), served.release.image);
  // After success the image is in the job folder and the download directory is gone.
  EXPECT_FALSE(exists(directory));
}

TEST(DownloadCommand, ProgressBarOnATerminal) {
  const publishedRelease served("terminal");
  TempDir temp;
  std::string line;
  // Joins the arguments into one command line for script -c, each quoted in single quotes.
  for (const std::string& arg : downloadArguments(temp.path, served, served.onNginx()))
    line += "'" + arg + "' ";
  // script(1) gives the program a terminal of its own; everything it wrote comes back.
  const processResult run = runProgram({"/usr/bin/script", "-qec", line + "2>&1", "/dev/null"});
  // With 2>&1 inside script, run.out holds both streams and the terminal's \r\n endings.
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("\r[----------------------------------------]   0%  0.0 of 1.2 MB"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\r[########################################] 100%  1.2 of 1.2 MB\r\n"),
            std::string::npos)
      << run.out;
  // On a terminal, the bar takes the place of the plain "image: " lines.
  EXPECT_EQ(run.out.find("image: "), std::string::npos);
}

TEST(DownloadCommand, RefusalsAndUsageErrors) {
  const publishedRelease served("refusals");
  TempDir temp;
  const auto good = downloadArguments(temp.path, served, served.onNginx());
  struct row {
    const char* name;
    std::vector<std::string> argv;
    int status;
    std::string err;
  };
  // Copies the good arguments and replaces the one at `at`.
  auto with = [&](std::size_t at, const std::string& value) {
    auto argv = good;
    argv[at] = value;
    return argv;
  };
  // The mirror's URLs with the scheme in capitals, as a feed may name them.
  auto shouted = [&] {
    auto argv = with(5, "1.2.0");
    for (std::size_t at : {11u, 13u, 15u}) argv[at] = "HTTPS" + argv[at].substr(5);
    return argv;
  }();
  // Refusals exit with 1 and the message alone; usage errors exit with 2 and add the line pointing
  // to --help.
  const row rows[] = {
      {"another version than the signed one", with(5, "1.2.0"), 1,
       "holvirac-update: manifest from " + served.onNginx()[0] +
           ": signed version 1.1.0 is not the offered 1.2.0\n"},
      {"an upper-case scheme, fetched like https://", shouted, 1,
       "holvirac-update: manifest from " + shouted[11] +
           ": signed version 1.1.0 is not the offered 1.2.0\n"},
      {"size that is no number", with(7, "12e5"), 2,
       "holvirac-update: --size takes a number of bytes\n"
       "Run 'holvirac-update download --help' for usage.\n"},
      {"a mirror without its image",
       [&] {
         // A second --manifest without its --signature and --image leaves the mirror options in
         // unequal counts.
         auto argv = good;
         argv.insert(argv.end(), {"--manifest", served.onNginx()[0]});
         return argv;
       }(),
       2,
       "holvirac-update: give --manifest, --signature and --image once for each mirror\n"
       "Run 'holvirac-update download --help' for usage.\n"},
      {"missing digest",
       {kTool, "download", "--data", temp.path, "--version", "1.1.0", "--size", "1200000",
        "--image", "https://x/y"},
       2,
       "holvirac-update: missing option --sha256\n"
       "Run 'holvirac-update download --help' for usage.\n"},
  };
  // For each row, stdout stays empty and stderr holds exactly the expected text.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const processResult run = runProgram(r.argv);
    EXPECT_EQ(run.exitCode, r.status);
    EXPECT_EQ(run.err, r.err);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
