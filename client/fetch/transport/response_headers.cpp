#include "transport/response_headers.h"

#include <strings.h>

namespace fetch {

std::string_view headerTrimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

headerLine addHeaderLine(std::vector<responseHeader>& headers, std::string_view line) {
  // A status line begins a response ("HTTP/1.1 200 OK"); a field whose name merely begins
  // "HTTP/" has its colon before the first blank, and must not wipe the fields before it.
  const std::string_view first = line.substr(0, line.find_first_of(" \t\r\n"));
  if (line.starts_with("HTTP/") && first.find(':') == std::string_view::npos) {
    headers.clear();
    return headerLine::statusLine;
  }
  const std::string_view content = headerTrimmed(line);
  if (content.empty()) return headerLine::end;
  // An obsolete folded line continues the previous field's value.
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    headers.back().value.append(" ").append(content);
    return headerLine::field;
  }
  const std::size_t colon = content.find(':');
  if (colon == std::string_view::npos) {
    headers.push_back({std::string(content), ""});
  } else {
    headers.push_back({std::string(headerTrimmed(content.substr(0, colon))),
                       std::string(headerTrimmed(content.substr(colon + 1)))});
  }
  return headerLine::field;
}

const std::string* findHeader(const std::vector<responseHeader>& headers, std::string_view name) {
  for (const responseHeader& header : headers) {
    if (header.name.size() == name.size() &&
        strncasecmp(header.name.data(), name.data(), name.size()) == 0)
      return &header.value;
  }
  return nullptr;
}

}  // namespace fetch
