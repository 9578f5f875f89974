// Removing surrounding ASCII and Unicode white space from bytes.
#pragma once

#include <string_view>

namespace bootstrap {

// `text` without leading and trailing white space: ASCII space, \t \n \v \f \r and the
// UTF-8 encodings of U+0085, U+00A0 and the Unicode space separators (U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Other bytes, invalid UTF-8
// included, are kept.
[[nodiscard]] std::string_view trimSpace(std::string_view text);

}  // namespace bootstrap
