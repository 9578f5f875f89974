// The header block of an HTTP response, gathered line by line as libcurl hands it over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fetch {

struct responseHeader {
  std::string name;
  std::string value;
};

// What one header line did to the block being read.
enum class headerLine {
  statusLine,  // "HTTP/..." began a new response: the block was emptied
  field,       // a field (or a continuation of the last one) was added
  end          // the empty line that ends the block
};

// Adds one raw line (with or without its CRLF) to `headers`. A status line empties them, so
// that what is left at the end belongs to the last response read (after 1xx and redirects).
headerLine addHeaderLine(std::vector<responseHeader>& headers, std::string_view line);

// `text` without the blanks around a header's name or value: leading spaces and tabs,
// trailing spaces, tabs and line ends.
[[nodiscard]] std::string_view headerTrimmed(std::string_view text);

// The value of the first field named `name` (any letter case), or nullptr.
const std::string* findHeader(const std::vector<responseHeader>& headers, std::string_view name);

}  // namespace fetch
