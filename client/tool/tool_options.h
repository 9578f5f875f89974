// The command lines of the project's tools: a command's options, each taking a value or
// none, read from "--name value" and "--name=value", and the usage error a tool prints.
#pragma once

#include <functional>
#include <map>
#include <span>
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

// One command of a tool: its name, the usage text its "--help" prints, its options.
struct toolCommand {
  std::string_view name;
  std::string_view usage;
  optionKinds options;
};

// A tool run as "PROGRAM COMMAND [OPTIONS]".
struct toolCommands {
  std::string_view program;
  std::string_view usage;  // the general usage
  std::span<const toolCommand> commands;
  int usageStatus;  // the exit status of a usage error
};

// What a command line asks of the tool: a command to run with its options, or nothing more
// (a usage or a usage error printed) and the exit status.
struct commandLine {
  const toolCommand* command = nullptr;
  toolOptions options;
  int exitStatus = 0;  // when `command` is null
};

// Reads a tool's command line. No command: the general usage on standard error, and the
// usage status. "--help", "-h" or "help" for the command: the general usage on standard
// output, and 0. "--help" or "-h" among a command's arguments: its usage on standard
// output, and 0. An unknown command or an error in its options: the usage error, and the
// usage status.
[[nodiscard]] commandLine readCommandLine(const toolCommands& tool, int argc, char** argv);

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
