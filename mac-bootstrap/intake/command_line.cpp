/*
 * Parses the arguments that follow the program name and stops at the first positional argument, a
 * lone "-", or a "--", which is consumed. Each option takes one or two minus signs and gets its
 * value after "=" or from the next argument. Only job is accepted: h or help returns Help with the
 * usage text, and any other name or bad syntax returns Malformed with a reason line followed by
 * the usage.
 */
#include "intake/command_line.h"

namespace bootstrap {

namespace {

// Puts the reason line ahead of the usage text; together they form the diagnostics.
commandLine malformed(std::string line, std::string_view program) {
  commandLine result;
  result.action = commandLine::Action::Malformed;
  result.diagnostics = std::move(line) + "\n" + usageText(program);
  return result;
}

}  // namespace

std::string usageText(std::string_view program) {
  std::string text = "Usage of ";
  text += program;
  text += ":\n  -job string\n    \tprivate update job\n";
  return text;
}

commandLine parseCommandLine(const std::vector<std::string>& arguments) {
  // An empty argument list gives an empty program name in the usage text.
  const std::string_view program = arguments.empty() ? std::string_view() : arguments[0];
  commandLine result;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A positional argument or a lone "-" ends option parsing.
    if (argument.size() < 2 || argument[0] != '-') break;
    size_t minuses = 1;
    if (argument[1] == '-') {
      minuses = 2;
      if (argument.size() == 2) break;  // "--" is consumed and ends parsing
    }
    std::string_view name = std::string_view(argument).substr(minuses);
    // After the minus signs the name may start with neither "-" nor "=", so "---x" and "-=v" are
    // refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return malformed("bad flag syntax: " + argument, program);
    }
    bool hasValue = false;
    std::string_view value;
    // Everything after the first "=" is the value: "-job=a=b" gives "a=b" and "-job=" gives an
    // empty path.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Help is returned at once, before any later argument is looked at, even a malformed one.
    if (name == "h" || name == "help") {
      result.action = commandLine::Action::Help;
      result.diagnostics = usageText(program);
      return result;
    }
    if (name != "job") {
      return malformed("flag provided but not defined: -" + std::string(name), program);
    }
    if (!hasValue) {
      if (i + 1 >= arguments.size()) return malformed("flag needs an argument: -job", program);
      // The next argument is taken as the value whatever it looks like, so "-job -h" gives the
      // path "-h".
      value = arguments[++i];
    }
    // A repeated -job keeps the last value.
    result.jobPath = std::string(value);
  }
  return result;
}

}  // namespace bootstrap
