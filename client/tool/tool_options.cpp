/*
 * Reads a tool's command line as PROGRAM COMMAND [OPTIONS]. readCommandLine picks the command
 * named by the first argument, answers a help request before any option is checked, and hands the
 * rest to parseOptions. parseOptions sorts each option by its kind into values, lists or flags.
 * Each failure reaches the user through printUsageError with the usage status.
 */
#include "tool_options.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "tool_output.h"

namespace bootstrap {
namespace {

bool contains(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Result<toolOptions> parseOptions(const optionKinds& kinds, int argc, char** argv) {
  toolOptions parsed;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string name(arg);
    std::optional<std::string> value;
    // Only an argument starting with "--" is split, at its first '=': "--image=a=b" gives --image
    // the value a=b, and "--delta-url=" gives an empty value.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
    }
    if (contains(kinds.flags, name)) {
      if (value) return failWith("option " + name + " takes no value");
      parsed.flags[name] = true;
      continue;
    }
    const bool single = contains(kinds.required, name) || contains(kinds.optional, name);
    if (!single && !contains(kinds.repeated, name) && !contains(kinds.repeatedRequired, name))
      return failWith("unknown argument \"" + name + "\"");
    if (!value) {
      if (i + 1 >= argc) return failWith("option " + name + " needs a value");
      // The next argument is taken as the value even when it starts with "--": "--data --offer"
      // sets --data to "--offer".
      value = argv[++i];
    }
    if (single) {
      if (parsed.values.contains(name)) return failWith("option " + name + " given twice");
      parsed.values[name] = *value;
    } else {
      // Repeated options keep the order they were given in, which for download is the order its
      // mirrors are tried.
      parsed.lists[name].push_back(*value);
    }
  }
  // Required options are checked only after every argument is read, and a repeatedRequired one
  // needs at least one entry.
  for (std::string_view name : kinds.required)
    if (!parsed.values.contains(name)) return failWith("missing option " + std::string(name));
  for (std::string_view name : kinds.repeatedRequired)
    if (!parsed.lists.contains(name)) return failWith("missing option " + std::string(name));
  return parsed;
}

bool asksForHelp(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

void printUsageError(std::string_view program, std::string_view command, std::string_view text) {
  std::string hint(program);
  // Appended piece by piece: GCC 12 at -O3 misreads `" " + std::string(...)` as an
  // overlapping copy (-Wrestrict).
  if (!command.empty()) {
    hint += ' ';
    hint += command;
  }
  // The text goes through shown, so control characters in an option name or value are escaped
  // before they reach the terminal.
  const std::string line = shown(text);
  std::fprintf(stderr, "%.*s: %s\nRun '%s --help' for usage.\n", static_cast<int>(program.size()),
               program.data(), line.c_str(), hint.c_str());
}

commandLine readCommandLine(const toolCommands& tool, int argc, char** argv) {
  commandLine line;
  if (argc < 2) {
    std::fwrite(tool.usage.data(), 1, tool.usage.size(), stderr);
    line.exitStatus = tool.usageStatus;
    return line;
  }
  const std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    std::fwrite(tool.usage.data(), 1, tool.usage.size(), stdout);
    return line;
  }
  for (const toolCommand& command : tool.commands) {
    if (command.name != name) continue;
    // Help is looked for before parsing, so "--help" still prints the usage when required options
    // are missing; argv + 2 skips the program and command names.
    if (asksForHelp(argc - 2, argv + 2)) {
      std::fwrite(command.usage.data(), 1, command.usage.size(), stdout);
      return line;
    }
    auto parsed = parseOptions(command.options, argc - 2, argv + 2);
    if (!parsed) {
      printUsageError(tool.program, command.name, parsed.error().message);
      line.exitStatus = tool.usageStatus;
      return line;
    }
    line.command = &command;
    line.options = std::move(*parsed);
    return line;
  }
  printUsageError(tool.program, "", "unknown command \"" + std::string(name) + "\"");
  line.exitStatus = tool.usageStatus;
  return line;
}

}  // namespace bootstrap
