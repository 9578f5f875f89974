// Hexadecimal digits: the one table and the one decoder of the program.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bootstrap {

// The value of one hexadecimal digit of either letter case; -1 for any other byte.
[[nodiscard]] int hexDigitValue(unsigned char c);

// Appends the two lower-case digits of `byte`.
void appendHexByte(std::string& out, unsigned char byte);

// The lower-case hexadecimal text of `bytes`, two digits a byte.
[[nodiscard]] std::string hexEncoded(std::span<const unsigned char> bytes);

// `text` with the letters A-F lower-cased and every other byte as it is: hexadecimal text
// of either letter case in the one form it is compared in.
[[nodiscard]] std::string hexLowered(std::string_view text);

// The bytes of hexadecimal text of either letter case; nothing on a bad digit or an odd
// length.
[[nodiscard]] std::optional<std::string> hexDecoded(std::string_view text);

}  // namespace bootstrap
