#include "primitives/uuid.h"

#include <regex>
#include <string>

namespace bootstrap {
namespace {

// Compiled once when the process starts.
const std::regex kUuidPattern("^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$");

}  // namespace

bool uuidValid(std::string_view id) {
  // regex_match anchors at both ends of the whole text, so a final newline fails.
  return std::regex_match(id.begin(), id.end(), kUuidPattern);
}

}  // namespace bootstrap
