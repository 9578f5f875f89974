#include "verify/version.h"

#include <array>
#include <charconv>
#include <regex>
#include <string_view>

namespace bootstrap {
namespace {

// Compiled once at start-up; regex_match anchors at both ends of the whole text, so a
// trailing newline does not match.
const std::regex versionPattern(
    R"(^(0|[1-9][0-9]{0,5})\.(0|[1-9][0-9]{0,5})\.(0|[1-9][0-9]{0,5})$)", std::regex::ECMAScript);

// No valid version is longer than this; longer texts are refused before the matcher.
constexpr std::size_t kLongestVersion = 20;

std::array<long, 3> components(const std::string& version) {
  std::array<long, 3> numbers{};
  const char* cursor = version.data();
  const char* end = version.data() + version.size();
  for (long& number : numbers) {
    auto [next, ec] = std::from_chars(cursor, end, number);
    (void)ec;  // the pattern has already guaranteed the digits
    cursor = next == end ? end : next + 1;
  }
  return numbers;
}

}  // namespace

bool validVersion(const std::string& version) {
  if (version.size() > kLongestVersion) return false;
  return std::regex_match(version, versionPattern);
}

bool newer(const std::string& candidate, const std::string& installed) {
  if (!validVersion(candidate) || !validVersion(installed)) return false;
  return components(candidate) > components(installed);
}

}  // namespace bootstrap
