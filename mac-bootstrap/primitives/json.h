// The JSON reader and writer of the job file, the manifest and the records.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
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
  // Declared so that clang with libstdc++ 12 does not define the constructor while the
  // member pair type is still incomplete; it also means that the record is not an aggregate.
  jsonValue() = default;
  // Destroys nested values one level at a time from a list, so that a deep document does
  // not take a stack frame per level (a thread of the host application may have little).
  ~jsonValue();
  jsonValue(const jsonValue&) = default;
  jsonValue(jsonValue&&) = default;
  jsonValue& operator=(const jsonValue&) = default;
  jsonValue& operator=(jsonValue&&) = default;
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;
  std::vector<jsonValue> items;
  std::vector<std::pair<std::string, jsonValue>> members;
};

// The most values one document may hold: the whole, each array item and each member's
// value count one. A document is parsed into values before anything can tell whether it is
// signed (a feed's delegation is read from it first), so what an unsigned body can make the
// reader build is bounded. It is 1 value per 8 bytes of the largest feed (1048576 bytes);
// the densest feed of the members it knows needs about 1 per 22.
inline constexpr std::size_t kMaxJsonValues = 131072;

// Parses exactly one JSON value with only white space around it. Nesting deeper than a
// fixed limit is an error, and so is a document of more than kMaxJsonValues values ("more
// than 131072 values"), refused before the value past the cap is built; nothing is read out
// of bounds.
[[nodiscard]] Result<jsonValue> parseJson(std::string_view bytes);

// True when a member name selects `key`: exactly, or equal under Unicode simple case
// folding of the whole name. `key` is ASCII.
[[nodiscard]] bool jsonNameMatches(std::string_view name, std::string_view key);

// Well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF. Text that is
// not would be read back with U+FFFD in place of its bytes.
[[nodiscard]] bool validUtf8(std::string_view text);

// Typed decoding of one value into a field. JSON null leaves the field unchanged; any
// other JSON type than the field's is an error.
[[nodiscard]] Status decodeString(const jsonValue& value, std::string& field);
// A JSON integer (no fraction, no exponent) within the signed 64-bit range.
[[nodiscard]] Status decodeInt64(const jsonValue& value, std::int64_t& field);
[[nodiscard]] Status decodeBool(const jsonValue& value, bool& field);

// The walk of a record decoder over an object: members in order, so that a repeated member
// is decoded again over the earlier value, and a member that selects no key is skipped:
//
//   auto members = decodeObject(value);
//   if (!members) return std::unexpected(members.error());
//   for (const auto& [name, member] : *members) {
//     switch (jsonKeyIndex(name, {"id", "app"})) {
//       case 0: RETURN_IF_ERROR(decodeString(member, record.ID)); break;
//       case 1: RETURN_IF_ERROR(decodeString(member, record.App)); break;
//       default: break;
//     }
//   }
//
// decodeObject gives the members of an object; JSON null gives none, so the record stays as
// it was; any other type is an error ("cannot decode array into object").
[[nodiscard]] Result<std::span<const std::pair<std::string, jsonValue>>> decodeObject(
    const jsonValue& value);
// The items of an array; JSON null gives none; any other type is an error. A list field
// decoded again takes the new number of items (none for null).
[[nodiscard]] Result<std::span<const jsonValue>> decodeArray(const jsonValue& value);
// The position in `keys` of the key that a member name selects: an exact match first, else
// the first key that jsonNameMatches; -1 when it selects none.
[[nodiscard]] int jsonKeyIndex(std::string_view name, std::initializer_list<std::string_view> keys);

// The strict reading of this project's own signed formats (the feed and what is signed beside
// it), which every other reader must see alike: a member name selects a key only when it is
// exactly that key (no case folding), and a repeated member name in any object of the
// document refuses the whole document ("repeated member "NAME"", the name printable).
[[nodiscard]] Status checkNoRepeatedMembers(const jsonValue& value);
// The position in `keys` of the key equal to `name` byte for byte; -1 when none is.
[[nodiscard]] int jsonExactKeyIndex(std::string_view name,
                                    std::initializer_list<std::string_view> keys);

// One member of a written object.
struct jsonMember {
  std::string key;
  std::variant<std::string, std::int64_t> value;
};

// One line, no white space, no final newline, members in ascending byte order of their
// keys; "<", ">", "&", U+2028 and U+2029 written as \u escapes.
[[nodiscard]] std::string writeJsonObject(std::vector<jsonMember> members);

// `text` as a JSON string, quotes included, escaped as writeJsonObject escapes its strings
// (invalid UTF-8 written as \ufffd).
[[nodiscard]] std::string jsonString(std::string_view text);

}  // namespace bootstrap
