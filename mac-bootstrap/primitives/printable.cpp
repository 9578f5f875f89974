#include "primitives/printable.h"

#include "primitives/hex.h"
#include "primitives/json.h"

namespace bootstrap {

namespace {

// The length of the well-formed UTF-8 sequence that starts at `at`, or 0.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  if (lead < 0x80) {
    length = 1;
  } else if (lead >= 0xc2 && lead < 0xe0) {
    length = 2;
  } else if (lead >= 0xe0 && lead < 0xf0) {
    length = 3;
  } else if (lead >= 0xf0 && lead < 0xf5) {
    length = 4;
  }
  if (length == 0 || at + length > text.size()) return 0;
  return validUtf8(text.substr(at, length)) ? length : 0;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = sequenceLength(text, at);
    // C1 controls (U+0080 to U+009F, 0xc2 0x80 to 0xc2 0x9f) act on some terminals as the
    // escape sequences of C0 do.
    const bool c1 = length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0;
    if (c1) {
      out += "\\xc2\\x";
      appendHexByte(out, static_cast<unsigned char>(text[at + 1]));
      at += 2;
      continue;
    }
    if (length == 0 || byte < 0x20 || byte == 0x7f || byte == '\\') {
      out += "\\x";
      appendHexByte(out, byte);
      ++at;
      continue;
    }
    out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

}  // namespace bootstrap
