// Text that came from outside (a server's header, a body, a file) made safe to show.
#pragma once

#include <string>
#include <string_view>

namespace bootstrap {

// `text` with every control byte (below 0x20, 0x7f, and the C1 controls U+0080 to U+009F), every
// byte of invalid UTF-8 and every backslash written as \xHH, so that a message never carries a
// terminal escape sequence, a line break or bytes a reader cannot decode. Valid printable UTF-8 is
// kept as it is.
[[nodiscard]] std::string printable(std::string_view text);

}  // namespace bootstrap
