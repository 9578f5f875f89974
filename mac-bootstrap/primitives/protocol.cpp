#include "primitives/protocol.h"

#include "build_config.h"

namespace bootstrap::protocol {

std::string siblingName(std::string_view kind, std::string_view id) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely about the overlap of a chained +.
  std::string name = ".";
  name += kProductName;
  name += '-';
  name += kind;
  name += '-';
  name += id;
  name += ".app";
  return name;
}

std::string updateLockName() {
  std::string name = ".";
  name += kProductName;
  name += "-update.lock";
  return name;
}

}  // namespace bootstrap::protocol
