/*
 * Table-driven checks of parseCommandLine for one -job option and -h/-help. Each row lists the
 * arguments after the program name. The loop puts "/x/mac-bootstrap" in front of them, parses, and
 * compares the action, the diagnostics and, for Run only, the job path. Diagnostics are empty on
 * Run and otherwise end with the full usage text; on Malformed, one line naming the fault comes
 * before it.
 */
#include "intake/command_line.h"

#include <gtest/gtest.h>

namespace bootstrap {
namespace {

using Action = commandLine::Action;

// The header line holds the same program path that the loop passes as argv[0].
const std::string kUsage = "Usage of /x/mac-bootstrap:\n  -job string\n    \tprivate update job\n";

struct parseCase {
  const char* name;
  std::vector<std::string> arguments;  // after argv[0]
  Action action;
  // Compared only for Run, because Help and Malformed rows may have read a job value before they
  // stop, as "help after job" does.
  std::string jobPath;
  std::string diagnostics;  // for Help/Malformed
};

TEST(CommandLine, ParsesEveryFormOfTheOneOption) {
  // The rows pin these rules down: the word after -job is its value even if it starts with a minus
  // or is "--", and a later -job replaces an earlier one. A positional word, a lone "-" or "--"
  // ends parsing and the rest is ignored. Help wins even after a good -job. Error lines name the
  // flag with one minus, so "--x=1" reports -x. Three minus signs, or an empty name before "=", is
  // bad syntax.
  const parseCase cases[] = {
      {"none", {}, Action::Run, "", ""},
      {"separate value", {"-job", "/a/job.json"}, Action::Run, "/a/job.json", ""},
      {"two minus signs", {"--job", "/a"}, Action::Run, "/a", ""},
      {"joined value", {"-job=/a=b"}, Action::Run, "/a=b", ""},
      {"joined empty value", {"--job="}, Action::Run, "", ""},
      {"value beginning with minus", {"-job", "-x"}, Action::Run, "-x", ""},
      {"value is --", {"-job", "--"}, Action::Run, "--", ""},
      {"later replaces earlier", {"-job", "/a", "-job=/b"}, Action::Run, "/b", ""},
      {"positional ends parsing", {"x", "-job", "/a"}, Action::Run, "", ""},
      {"lone minus ends parsing", {"-", "-job", "/a"}, Action::Run, "", ""},
      {"double minus ends parsing", {"-job", "/a", "--", "-bogus"}, Action::Run, "/a", ""},
      {"after positional anything goes", {"-job", "/a", "pos", "---"}, Action::Run, "/a", ""},
      {"help", {"-h"}, Action::Help, "", kUsage},
      {"help long", {"--help"}, Action::Help, "", kUsage},
      {"help with value", {"-help=1"}, Action::Help, "", kUsage},
      {"help after job", {"-job", "/a", "-h"}, Action::Help, "", kUsage},
      {"unknown",
       {"-jobs", "/a"},
       Action::Malformed,
       "",
       "flag provided but not defined: -jobs\n" + kUsage},
      {"unknown with value",
       {"--x=1"},
       Action::Malformed,
       "",
       "flag provided but not defined: -x\n" + kUsage},
      {"case matters",
       {"-JOB", "/a"},
       Action::Malformed,
       "",
       "flag provided but not defined: -JOB\n" + kUsage},
      {"missing value", {"-job"}, Action::Malformed, "", "flag needs an argument: -job\n" + kUsage},
      {"missing value long",
       {"--job"},
       Action::Malformed,
       "",
       "flag needs an argument: -job\n" + kUsage},
      {"three minus signs",
       {"---job", "/a"},
       Action::Malformed,
       "",
       "bad flag syntax: ---job\n" + kUsage},
      {"minus then equals", {"-=x"}, Action::Malformed, "", "bad flag syntax: -=x\n" + kUsage},
      {"two minus then equals",
       {"--=x"},
       Action::Malformed,
       "",
       "bad flag syntax: --=x\n" + kUsage},
      {"error after a good job",
       {"-job", "/a", "-q"},
       Action::Malformed,
       "",
       "flag provided but not defined: -q\n" + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"/x/mac-bootstrap"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    commandLine parsed = parseCommandLine(arguments);
    EXPECT_EQ(parsed.action, c.action);
    if (c.action == Action::Run) {
      EXPECT_EQ(parsed.jobPath, c.jobPath);
    }
    EXPECT_EQ(parsed.diagnostics, c.diagnostics);
  }
}

}  // namespace
}  // namespace bootstrap
