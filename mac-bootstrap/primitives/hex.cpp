/*
 * Converts between bytes and hexadecimal text: encoding writes lower-case digits through
 * appendHexByte, and decoding accepts either case through hexDigitValue.
 */
#include "primitives/hex.h"

namespace bootstrap {

int hexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendHexByte(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The high nibble comes first, so byte 0xA7 appends 'a' and then '7'.
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0f];
}

std::string hexEncoded(std::span<const unsigned char> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) appendHexByte(text, byte);
  return text;
}

std::string hexLowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

std::optional<std::string> hexDecoded(std::string_view text) {
  // An odd length cannot pair into whole bytes, so it is refused before any digit is read.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigitValue(static_cast<unsigned char>(text[i]));
    const int low = hexDigitValue(static_cast<unsigned char>(text[i + 1]));
    if (high < 0 || low < 0) return std::nullopt;
    // Digits "3F" give (3 << 4) | 15 = 63.
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

}  // namespace bootstrap
