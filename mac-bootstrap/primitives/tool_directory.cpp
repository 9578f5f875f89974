/*
 * Resolves a tool's path from the built-in tool directory: an absolute directory is used as given,
 * and a relative one is joined after the running program's directory.
 */
#include "primitives/tool_directory.h"

#include "build_config.h"
#include "primitives/paths.h"
#include "primitives/platform.h"

namespace bootstrap {

std::string toolPath(std::string_view name) {
  if (kToolDir.starts_with('/')) return joinPath({kToolDir, name});
  auto program = runningProgramPath();
  if (!program) return joinPath({"/dev/null", kToolDir, name});
  return cleanPath(joinPath({dirPart(*program), kToolDir, name}));
}

}  // namespace bootstrap
