// The command lines of the project's tools: a command's options, each taking a value or
// none, read from "--name value" and "--name=value", and the usage error a tool prints.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "primitives/error.h"

namespace bootstrap {

// The options a command accepts, by how often each may be given.
struct optionKinds {
  std::vector<std::string_view> required = {};          // take a value, exactly once
  std::vector<std::string_view> optional = {};          // take a value, at most once
  std::vector<std::string_view> repeated = {};          // take a value, any number of times
  std::vector<std::string_view> repeatedRequired = {};  // take a value, one or more times
  std::vector<std::string_view> flags = {};             // take no value
};

struct toolOptions {
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
  std::map<std::string, bool, std::less<>> flags;
};

// The options in `argv` (the command's own arguments, its name not among them). Fails with
// the text a usage error shows: "unknown argument \"NAME\"", "option NAME needs a value",
// "option NAME takes no value", "option NAME given twice", "missing option NAME".
[[nodiscard]] Result<toolOptions> parseOptions(const optionKinds& kinds, int argc, char** argv);

// True when any of `argv` asks for help ("--help" or "-h").
[[nodiscard]] bool asksForHelp(int argc, char** argv);

// Prints "PROGRAM: TEXT" and the line that says how to see the usage (of `command`, or of
// the program when it is empty) on standard error.
void printUsageError(std::string_view program, std::string_view command, std::string_view text);

}  // namespace bootstrap
