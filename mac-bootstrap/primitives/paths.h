// Lexical path rules and symbolic-link resolution.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "primitives/error.h"

namespace bootstrap {

// Lexical cleaning: no repeated "/", no "." element, ".." resolved against the element
// before it, no trailing "/". The empty path cleans to ".".
[[nodiscard]] std::string cleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
[[nodiscard]] std::string joinPath(std::initializer_list<std::string_view> elements);

// The last element after trailing "/" are dropped ("" gives ".", all "/" gives "/").
[[nodiscard]] std::string baseName(std::string_view path);

// Everything up to and including the last "/", cleaned; "." when there is no "/".
[[nodiscard]] std::string dirPart(std::string_view path);

// Follows every symbolic link in every element and cleans the result. Fails with the
// lstat error when an element does not exist. A relative path stays relative unless a
// link leads to an absolute target.
[[nodiscard]] Result<std::string> resolveSymlinks(std::string_view path);

}  // namespace bootstrap
