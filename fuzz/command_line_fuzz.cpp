// Feeds arbitrary argument vectors to the command-line parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "intake/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // NUL bytes separate the arguments, as they do in a process's argument block.
  std::vector<std::string> arguments = {"mac-bootstrap"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  arguments.push_back(current);
  const bootstrap::commandLine parsed = bootstrap::parseCommandLine(arguments);
  if (parsed.action == bootstrap::commandLine::Action::Run && !parsed.diagnostics.empty())
    __builtin_trap();
  if (parsed.action != bootstrap::commandLine::Action::Run &&
      parsed.diagnostics.find(bootstrap::usageText("mac-bootstrap")) == std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
