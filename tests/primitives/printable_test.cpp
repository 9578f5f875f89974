/*
 * Checks printable against a table. Valid UTF-8 passes through unchanged, while control bytes, C1
 * controls, malformed or truncated UTF-8 and backslashes become \xNN escapes of each original
 * byte.
 */
#include "primitives/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace bootstrap {
namespace {

TEST(Printable, ControlBytesInvalidUtf8AndBackslashesAreShownAsHex) {
  struct row {
    const char* name;
    std::string in;
    std::string out;
  };
  const row rows[] = {
      {"plain text stays", "feed.json 1.2.0", "feed.json 1.2.0"},
      {"valid UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"escape sequence", "a\x1b]0;owned\x07z", "a\\x1b]0;owned\\x07z"},
      {"line breaks and DEL", "a\r\nb\x7f", "a\\x0d\\x0ab\\x7f"},
      {"C1 control as UTF-8",
       "\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},
      {"invalid UTF-8", "\xff\xc3(", "\\xff\\xc3("},
      {"overlong form", "\xc0\xaf", "\\xc0\\xaf"},
      {"cut sequence at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
      {"backslash, so that the output reads one way", "a\\x1b", "a\\x5cx1b"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(printable(r.in), r.out);
  }
}

}  // namespace
}  // namespace bootstrap
