#include "tool_output.h"

#include "primitives/printable.h"

namespace bootstrap {

std::string shown(std::string_view text) {
  std::string escaped = printable(text);
  // printable writes a backslash as \x5c and changes nothing else in safe text: the same
  // text with backslashes alone changed was safe as it came.
  std::string safe(text);
  std::size_t at = 0;
  while ((at = safe.find('\\', at)) != std::string::npos) {
    safe.replace(at, 1, "\\x5c");
    at += 4;
  }
  return escaped == safe ? std::string(text) : escaped;
}

std::string shownJson(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (const char c : line) {
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

void printShownLine(std::FILE* stream, std::string_view text) {
  const std::string line = shown(text) + '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
}

}  // namespace bootstrap
