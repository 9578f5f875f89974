/*
 * Reads one Info.plist value of a bundle by running plutil with a ten-second limit. plistAnswer
 * separates plutil's own refusal, treated as no value, from a failure to run plutil at all.
 */
#include "primitives/bundle_properties.h"

#include <chrono>

#include "primitives/paths.h"
#include "primitives/tool_directory.h"
#include "primitives/tool_runner.h"
#include "primitives/white_space.h"

namespace bootstrap {

Result<std::string> plist(const std::string& bundle, const std::string& key) {
  const std::string infoPlist = joinPath({bundle, "Contents/Info.plist"});
  const std::string plutil = toolPath("plutil");
  auto output = commandCancelable("", std::chrono::seconds(10), plutil,
                                  {"-extract", key, "raw", "-o", "-", infoPlist});
  if (!output) return std::unexpected(std::move(output.error()));
  // Trimmed so that surrounding white space in plutil's output, such as a final newline, is not
  // part of the value.
  return std::string(trimSpace(*output));
}

Result<std::optional<std::string>> plistAnswer(const std::string& bundle, const std::string& key) {
  auto value = plist(bundle, key);
  if (value) return std::optional<std::string>(std::move(*value));
  // A non-zero plutil exit is an answer meaning the value is absent, so callers can treat a
  // missing key apart from a broken tool.
  if (toolAnswered(value.error())) return std::optional<std::string>();
  return std::unexpected(std::move(value.error()));
}

}  // namespace bootstrap
