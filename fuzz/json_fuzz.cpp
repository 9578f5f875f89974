// Feeds arbitrary bytes to the JSON reader and, when they parse, checks what the reader
// promises: valid UTF-8 text, the number grammar, the depth limit, integer decoding against
// an independent conversion, that the writer's strings read back unchanged, and that a
// repeated member's name is shown printable.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "primitives/json.h"

namespace {

using bootstrap::jsonValue;

// Names the broken invariant on standard error and aborts, so the fuzzing engine records the input
// as a crash.
void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "json_fuzz: invariant failed: %s\n", what);
  std::abort();
}

// Length of the valid UTF-8 sequence at s[i], or 0; written apart from the reader's own
// decoder so that the two check each other.
std::size_t validSequence(std::string_view s, std::size_t i) {
  // Reads byte k as 0 to 255; a signed char would turn 0x80 and above negative and spoil the mask
  // tests below.
  const auto at = [&](std::size_t k) {
    return static_cast<unsigned>(static_cast<unsigned char>(s[k]));
  };
  const unsigned c = at(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned r = 0;
  // The lead byte sets the sequence length and the bits it carries: 110xxxxx gives 2, 1110xxxx
  // gives 3, 11110xxx gives 4. A continuation byte 10xxxxxx, or 0xF8 and above, starts nothing.
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    r = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    r = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    r = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is invalid, e.g. a final byte 0xE2 with nothing
  // after it.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (at(i + k) & 0x3F);
  }
  // The smallest code point each length may carry, indexed by n; anything below is an overlong
  // form, e.g. C0 80 decodes to 0 and is refused. Values above U+10FFFF and the surrogates D800 to
  // DFFF are refused as well.
  const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < least[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = validSequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The text with every byte that starts no valid sequence replaced by U+FFFD.
std::string replaceInvalid(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = validSequence(s, i);
    // Only the failing byte is replaced and skipped, so the pair E2 82 at the end of the text
    // becomes two U+FFFD: the E2 is cut short and the 82 is a bare continuation byte.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Checks the whole text against the JSON number grammar: an optional minus, a single 0 or a run of
// digits, an optional fraction with at least one digit, and an optional exponent with optional
// sign and at least one digit. "-01" fails because the 1 is left over, and "1." fails because the
// fraction is empty.
bool isNumberLiteral(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// A string in the writer's quoting, taken from a one-member object.
std::string quoted(const std::string& s) {
  // The writer frames s as {"":"..."}; substr(4, size - 5) keeps everything from the opening quote
  // of the value through its closing quote, so the result is the quoted string with both quotes.
  const std::string written = bootstrap::writeJsonObject({{"", s}});
  check(written.starts_with("{\"\":\"") && written.ends_with("\"}"), "writer frame");
  return written.substr(4, written.size() - 5);
}

// Numbers keep their source text, strings and names go through the writer's quoting, and arrays
// and objects keep their order, so a reparse can be compared field by field.
void serialize(const jsonValue& v, std::string& out) {
  switch (v.kind) {
    case jsonValue::Kind::Null:
      out += "null";
      return;
    case jsonValue::Kind::Bool:
      out += v.boolean ? "true" : "false";
      return;
    case jsonValue::Kind::Number:
      out += v.text;
      return;
    case jsonValue::Kind::String:
      out += quoted(v.text);
      return;
    case jsonValue::Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        serialize(v.items[i], out);
      }
      out += ']';
      return;
    case jsonValue::Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out += ',';
        out += quoted(v.members[i].first);
        out += ':';
        serialize(v.members[i].second, out);
      }
      out += '}';
      return;
  }
}

// Compares every field, even boolean and text on kinds that leave them unused, and compares
// members in order, so members that come back reordered count as a different tree.
bool sameValue(const jsonValue& a, const jsonValue& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text) return false;
  if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!sameValue(a.items[i], b.items[i])) return false;
  }
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].first != b.members[i].first) return false;
    if (!sameValue(a.members[i].second, b.members[i].second)) return false;
  }
  return true;
}

// Folds only A to Z, by adding 32; every other byte, 0x80 and above included, must match exactly.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isAscii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Holds jsonNameMatches to the rules the decoders use. For an ASCII name a match must equal letter
// folding against each record key, so "ID" matches "id" and "idx" does not. Other names are held
// only to the length rule.
void checkName(const std::string& name) {
  check(isValidUtf8(name), "member name is valid UTF-8");
  check(bootstrap::jsonNameMatches(name, name), "a name matches itself");
  static const std::string_view keys[] = {"id",   "app",  "data",  "parent", "version",
                                          "arch", "file", "bytes", "sha256", "sinceMs"};
  for (const std::string_view key : keys) {
    const bool matches = bootstrap::jsonNameMatches(name, key);
    if (isAscii(name)) check(matches == asciiEqualFold(name, key), "ASCII names fold by letter");
    if (matches) check(name.size() >= key.size(), "a match is never shorter than the key");
  }
}

// Checks every value in the tree; returns its depth.
int checkTree(const jsonValue& v) {
  // Scalars count 0 and a container counts one more than its deepest child, the same count depthOf
  // makes, so the caller can compare the two walks.
  switch (v.kind) {
    case jsonValue::Kind::Null:
    case jsonValue::Kind::Bool:
      check(v.text.empty() && v.items.empty() && v.members.empty(), "scalar has no content");
      return 0;
    case jsonValue::Kind::Number: {
      check(isNumberLiteral(v.text), "number literal follows the grammar");
      // 7 marks the field as untouched, so a refused decode that writes to the field anyway is
      // caught below.
      std::int64_t decoded = 7;
      const bool isInt = static_cast<bool>(bootstrap::decodeInt64(v, decoded));
      std::int64_t expected = 0;
      const char* end = v.text.data() + v.text.size();
      // from_chars is the independent reference and takes only a whole-text integer within int64.
      // "1.0" and "1e3" stop short of the end and "9223372036854775808" is out of range, so
      // decodeInt64 must refuse all three.
      const auto converted = std::from_chars(v.text.data(), end, expected);
      const bool fits = converted.ec == std::errc() && converted.ptr == end;
      check(isInt == fits, "decodeInt64 accepts exactly the integers within 64 bits");
      if (isInt) {
        check(decoded == expected, "decodeInt64 value");
        // Every accepted value, extremes included, must come out of the writer in a form that
        // parses and decodes to the same integer.
        const std::string written = bootstrap::writeJsonObject({{"n", decoded}});
        auto back = bootstrap::parseJson(written);
        check(back && back->members.size() == 1, "written integer parses");
        std::int64_t again = 0;
        check(static_cast<bool>(bootstrap::decodeInt64(back->members[0].second, again)) &&
                  again == decoded,
              "written integer reads back");
      } else {
        check(decoded == 7, "a refused integer leaves the field");
      }
      std::string field = "x";
      // decodeString must refuse a number and leave the field as it was.
      check(!bootstrap::decodeString(v, field) && field == "x", "number is not a string");
      return 0;
    }
    case jsonValue::Kind::String: {
      check(isValidUtf8(v.text), "decoded string is valid UTF-8");
      std::string field;
      check(bootstrap::decodeString(v, field) && field == v.text, "decodeString copies");
      return 0;
    }
    case jsonValue::Kind::Array: {
      // A container must decode only as its own kind.
      auto items = bootstrap::decodeArray(v);
      check(items && items->size() == v.items.size(), "decodeArray gives the items");
      check(!bootstrap::decodeObject(v), "an array is not an object");
      int depth = 0;
      for (const jsonValue& item : v.items) depth = std::max(depth, checkTree(item));
      return depth + 1;
    }
    case jsonValue::Kind::Object: {
      auto members = bootstrap::decodeObject(v);
      check(members && members->size() == v.members.size(), "decodeObject gives the members");
      int depth = 0;
      for (const auto& [name, member] : v.members) {
        checkName(name);
        depth = std::max(depth, checkTree(member));
      }
      return depth + 1;
    }
  }
  check(false, "known kind");
  return 0;
}

// Levels the recursive checks walk; ten times the depth of any record of ours.
constexpr std::size_t kDeepestWalked = 1000;

// The nesting depth of a value, walked with a list instead of the stack.
std::size_t depthOf(const jsonValue& root) {
  std::size_t deepest = 0;
  // Each entry pairs a value with the count of containers above it, and a container adds one to
  // its own level: [[1]] gives 2 and a bare scalar gives 0.
  std::vector<std::pair<const jsonValue*, std::size_t>> pending = {{&root, 0}};
  while (!pending.empty()) {
    const auto [value, above] = pending.back();
    pending.pop_back();
    const bool container =
        value->kind == jsonValue::Kind::Array || value->kind == jsonValue::Kind::Object;
    const std::size_t level = above + (container ? 1 : 0);
    deepest = std::max(deepest, level);
    for (const jsonValue& item : value->items) pending.emplace_back(&item, level);
    for (const auto& member : value->members) pending.emplace_back(&member.second, level);
  }
  return deepest;
}

// Uses the raw input as an arbitrary key and text, split at the middle, so either may hold invalid
// UTF-8 or control bytes. The first eight bytes at most are read big-endian as the number, e.g.
// bytes 01 02 give 258.
void checkWriter(std::string_view bytes) {
  const std::size_t half = bytes.size() / 2;
  const std::string key(bytes.substr(0, half));
  const std::string text(bytes.substr(half));
  std::int64_t number = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) {
    number = static_cast<std::int64_t>((static_cast<std::uint64_t>(number) << 8) |
                                       static_cast<unsigned char>(bytes[i]));
  }
  // The "#" suffix keeps the two names apart even when the key is empty.
  const std::string written = bootstrap::writeJsonObject({{key, text}, {key + "#", number}});
  check(isValidUtf8(written), "written record is valid UTF-8");
  for (const char c : written) {
    const auto u = static_cast<unsigned char>(c);
    // The writer must escape every control byte and < > &; bytes 0x80 and above pass here because
    // their UTF-8 was checked above.
    check(u >= 0x20 && c != '<' && c != '>' && c != '&', "written record has no raw specials");
  }
  // U+2028 and U+2029 are valid UTF-8 but must still be escaped.
  check(written.find("\xE2\x80\xA8") == std::string::npos &&
            written.find("\xE2\x80\xA9") == std::string::npos,
        "written record has no raw line separators");
  auto back = bootstrap::parseJson(written);
  check(back && back->kind == jsonValue::Kind::Object && back->members.size() == 2,
        "written record parses");
  // Keys are sorted: key < key + "#" always.
  check(back->members[0].first == replaceInvalid(key), "written key reads back");
  // The reader must give back the text with each byte that starts no valid sequence turned into
  // U+FFFD, the same form replaceInvalid builds.
  check(back->members[0].second.text == replaceInvalid(text), "written text reads back");
  std::int64_t again = 0;
  check(
      static_cast<bool>(bootstrap::decodeInt64(back->members[1].second, again)) && again == number,
      "written number reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Runs before parsing, so inputs that never parse still exercise the writer.
  checkWriter(bytes);
  auto parsed = bootstrap::parseJson(bytes);
  if (!parsed) {
    const std::string& message = parsed.error().message;
    // A parse error must be a printable ASCII phrase with no final period that starts in lower
    // case; message[0] is read only after the emptiness test.
    check(!message.empty() && message.back() != '.', "error text is a phrase");
    for (const char c : message) {
      check(c >= 0x20 && c < 0x7F, "error text is printable ASCII");
    }
    check(message[0] >= 'a' && message[0] <= 'z', "error text starts lower-case");
    return 0;
  }
  // The checks below recurse, one frame or more per level; a document deeper than the
  // recursion can bear is held to the depth limit only.
  const std::size_t depth = depthOf(*parsed);
  // Measured with the walk that uses no recursion, so an input of any depth can be held to the
  // limit.
  check(depth <= 10000, "depth limit");
  if (depth > kDeepestWalked) return 0;
  // Both walks must count the same levels.
  check(static_cast<std::size_t>(checkTree(*parsed)) == depth, "both walks agree on the depth");
  std::string once;
  serialize(*parsed, once);
  // Reparsing the serialized tree must give the same tree, and serializing that tree must give the
  // same bytes. A number keeps its source text, so 1.50 stays 1.50 both times.
  auto again = bootstrap::parseJson(once);
  check(static_cast<bool>(again), "serialized tree parses");
  check(sameValue(*parsed, *again), "serialized tree reads back the same");
  std::string twice;
  serialize(*again, twice);
  check(once == twice, "serializing is a fixed point");
  // A repeated member is named as every outside text is shown: no control byte, C0 or C1.
  if (auto repeated = bootstrap::checkNoRepeatedMembers(*parsed); !repeated) {
    const std::string& message = repeated.error().message;
    check(message.starts_with("repeated member \""), "repeated member message");
    check(isValidUtf8(message), "repeated member message is valid UTF-8");
    // C1 controls U+0080 to U+009F are encoded C2 80 to C2 9F, so a C2 followed by a byte below A0
    // is one of them; A0 and above start printable characters.
    for (std::size_t i = 0; i < message.size(); ++i) {
      const auto c = static_cast<unsigned char>(message[i]);
      check(c >= 0x20 && c != 0x7f, "repeated member message has no C0 control");
      check(c != 0xc2 || i + 1 == message.size() ||
                static_cast<unsigned char>(message[i + 1]) >= 0xa0,
            "repeated member message has no C1 control");
    }
  }
  return 0;
}
