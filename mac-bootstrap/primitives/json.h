// The JSON reader and writer of the job file, the manifest and the records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "primitives/error.h"

namespace bootstrap {

// A parsed JSON value. Numbers keep their literal text; strings are decoded (invalid
// UTF-8 and lone surrogate escapes read as U+FFFD); object members keep their order,
// repeats included.
struct jsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;
  std::vector<jsonValue> items;
  std::vector<std::pair<std::string, jsonValue>> members;
};

// Parses exactly one JSON value with only white space around it. Nesting deeper than a
// fixed limit is an error; nothing is read out of bounds.
[[nodiscard]] Result<jsonValue> parseJson(std::string_view bytes);

// True when a member name selects `key`: exactly, or equal under Unicode simple case
// folding of the whole name. `key` is ASCII.
[[nodiscard]] bool jsonNameMatches(std::string_view name, std::string_view key);

// Typed decoding of one value into a field. JSON null leaves the field unchanged; any
// other JSON type than the field's is an error.
[[nodiscard]] Status decodeString(const jsonValue& value, std::string& field);
// A JSON integer (no fraction, no exponent) within the signed 64-bit range.
[[nodiscard]] Status decodeInt64(const jsonValue& value, std::int64_t& field);

// One member of a written object.
struct jsonMember {
  std::string key;
  std::variant<std::string, std::int64_t> value;
};

// One line, no white space, no final newline, members in ascending byte order of their
// keys; "<", ">", "&", U+2028 and U+2029 written as \u escapes.
[[nodiscard]] std::string writeJsonObject(std::vector<jsonMember> members);

}  // namespace bootstrap
