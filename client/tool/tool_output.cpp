#include "tool_output.h"

#include <cerrno>
#include <cstring>

#include "primitives/hex.h"
#include "primitives/printable.h"

namespace bootstrap {
namespace {

bool isC1(std::string_view text, std::size_t at) {
  return at + 1 < text.size() && text[at] == '\xc2' &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[at + 1]) <= 0x9f;
}

// The C1 controls U+0080 to U+009F, valid UTF-8 that some terminals act on as they act on
// ESC [ and the like, as \xc2\xHH.
std::string withoutC1(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!isC1(text, at)) {
      out += text[at];
      continue;
    }
    out += "\\xc2\\x";
    appendHexByte(out, static_cast<unsigned char>(text[++at]));
  }
  return out;
}

bool holdsC1(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at)
    if (isC1(text, at)) return true;
  return false;
}

}  // namespace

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
  if (escaped == safe && !holdsC1(text)) return std::string(text);
  return withoutC1(escaped);
}

std::string shownJson(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (line[at] == '\x7f') {
      out += "\\u007f";
    } else if (isC1(line, at)) {
      out += "\\u00";
      appendHexByte(out, static_cast<unsigned char>(line[++at]));
    } else {
      out += line[at];
    }
  }
  return out;
}

void printShownLine(std::FILE* stream, std::string_view text) {
  const std::string line = shown(text) + '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
}

int statusAfterOutput(std::string_view program, int status, int failedStatus) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int err = errno;
  if (flushed && !std::ferror(stdout)) return status;
  printShownLine(stderr, std::string(program) + ": write standard output: " +
                             (err != 0 ? std::strerror(err) : "failed"));
  return failedStatus;
}

}  // namespace bootstrap
