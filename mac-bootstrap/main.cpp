// mac-bootstrap: installs a downloaded Holvirac update described by a job file.
#include <string>
#include <vector>

#include "intake/command_line.h"
#include "intake/preflight.h"
#include "outcome/outcome.h"
#include "transaction/run.h"

int main(int argc, char** argv) {
  using namespace bootstrap;
  const std::vector<std::string> arguments(argv, argv + argc);
  const commandLine line = parseCommandLine(arguments);
  switch (line.action) {
    case commandLine::Action::Help:
      writeStandardError(line.diagnostics);
      return 0;
    case commandLine::Action::Malformed:
      writeStandardError(line.diagnostics);
      return 2;
    case commandLine::Action::Run:
      break;
  }
  auto job = load(line.jobPath);
  if (!job) {
    writeStandardError("bootstrap preflight failed: " + job.error().message + "\n");
    return 1;
  }
  return finishRun(*job, run(*job));
}
