// mac-bootstrap: installs a downloaded Holvirac update described by a job file.
#include <string>
#include <vector>

#include "intake/command_line.h"
#include "intake/preflight.h"
#include "outcome/outcome.h"
#include "primitives/folder_lock.h"
#include "primitives/platform.h"
#include "primitives/protocol.h"
#include "transaction/run.h"

int main(int argc, char** argv) {
  using namespace bootstrap;
  // A starter's low limit (a host at the macOS default of 256 with most in use, say) must not
  // keep the tools from running; the bootstrap needs few descriptors, so a few thousand do.
  const std::int64_t startersLimit = descriptorLimitRaised(4096);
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
    writeStandardError(std::string(protocol::kPreflightFailedLine) + job.error().message + "\n");
    return 1;
  }
  job->launchDescriptorLimit = startersLimit;
  // One run per application folder, by its update lock. Held until main returns, so the clean-up
  // actions and the outcome handling run under it; a refused run writes nothing, not even "error",
  // because the job directory may belong to the run that holds the lock.
  auto folderLock = lockApplicationFolder(applicationFolder(job->fields.App));
  if (!folderLock) {
    writeStandardError(std::string(protocol::kPreflightFailedLine) + folderLock.error().message +
                       "\n");
    return 1;
  }
  return finishRun(*job, run(*job));
}
