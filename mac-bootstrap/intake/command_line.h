// The command line: the single option -job.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bootstrap {

struct commandLine {
  enum class Action { Run, Help, Malformed };
  Action action = Action::Run;
  std::string jobPath;      // the -job value; empty without the option
  std::string diagnostics;  // what goes to standard error for Help and Malformed
};

// The three-line usage text naming `program` (argv[0]).
[[nodiscard]] std::string usageText(std::string_view program);

// Parses the arguments after argv[0]; `arguments` includes argv[0].
[[nodiscard]] commandLine parseCommandLine(const std::vector<std::string>& arguments);

}  // namespace bootstrap
