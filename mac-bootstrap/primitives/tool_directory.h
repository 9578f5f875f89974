// Where the bootstrap finds plutil, hdiutil, ditto and codesign.
#pragma once

#include <string>
#include <string_view>

namespace bootstrap {

// The path of the tool `name` in the tool directory built in (BOOTSTRAP_TOOL_DIR). A
// relative directory, that of the installed program on Linux, lies beside the running
// program (its directory first). When the running program cannot be found the path lies
// below /dev/null, so that running it fails instead of looking anywhere else.
[[nodiscard]] std::string toolPath(std::string_view name);

}  // namespace bootstrap
