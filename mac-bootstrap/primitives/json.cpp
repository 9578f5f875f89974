#include "primitives/json.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <utility>

#include "primitives/hex.h"
#include "primitives/printable.h"

namespace bootstrap {

namespace {

// Far deeper than any record of ours, and as deep as other readers of the same rules go, so
// that a document they accept is accepted here. It bounds the recursion of callers that
// walk the tree; neither reading nor destroying a value recurses.
constexpr std::size_t maxDepth = 10000;

constexpr std::string_view replacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

// One UTF-8 sequence at the start of a text: its code point and length, or length 0 when
// the first byte does not begin a valid sequence (overlong forms and surrogates included).
struct rune {
  char32_t value = 0;
  std::size_t size = 0;
};

rune decodeRune(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {};
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t size = 0;
  unsigned char low = 0x80;  // the range of the second byte, narrower for some lead bytes
  unsigned char high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (s.size() < size) return {};
  for (std::size_t i = 1; i < size; ++i) {
    const unsigned char c = byte(i);
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return {};
    value = (value << 6) | (c & 0x3F);
  }
  return {value, size};
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The offending byte as it appears in an error text; ASCII only, so that the message
// itself is valid text whatever the input was.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  std::string text = "'\\x";
  appendHexByte(text, c);
  text += '\'';
  return text;
}

Error invalidChar(unsigned char c, std::string_view context) {
  std::string text = "invalid character ";
  text += quoteChar(c);
  text += ' ';
  text += context;
  return makeError(std::move(text));
}

Error unexpectedEnd() { return makeError("unexpected end of JSON input"); }

// The input, the position of the next byte to read, and the values begun so far.
struct reader {
  std::string_view in;
  std::size_t pos = 0;
  std::size_t values = 0;
};

// Counts one more value, refused past the cap before anything is built for it.
Status anotherValue(reader& r) {
  if (++r.values > kMaxJsonValues)
    return failWith("more than " + std::to_string(kMaxJsonValues) + " values");
  return {};
}

bool atEnd(const reader& r) { return r.pos >= r.in.size(); }
unsigned char peek(const reader& r) { return static_cast<unsigned char>(r.in[r.pos]); }

void skipSpace(reader& r) {
  while (!atEnd(r)) {
    const unsigned char c = peek(r);
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++r.pos;
  }
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The four hexadecimal digits after "\u"; r.pos is at the first of them.
Result<char32_t> readHex4(reader& r) {
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (atEnd(r)) return std::unexpected(unexpectedEnd());
    const int digit = hexDigitValue(peek(r));
    if (digit < 0)
      return std::unexpected(invalidChar(peek(r), "in \\u hexadecimal character escape"));
    value = (value << 4) | static_cast<char32_t>(digit);
    ++r.pos;
  }
  return value;
}

// A low surrogate escape right at r.pos, consumed only when it is one.
char32_t takeLowSurrogate(reader& r) {
  const std::string_view rest = r.in.substr(r.pos);
  if (rest.size() < 6 || rest[0] != '\\' || rest[1] != 'u') return 0;
  char32_t value = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int digit = hexDigitValue(static_cast<unsigned char>(rest[i]));
    if (digit < 0) return 0;
    value = (value << 4) | static_cast<char32_t>(digit);
  }
  if (value < 0xDC00 || value > 0xDFFF) return 0;
  r.pos += 6;
  return value;
}

// The escape after a backslash inside a string literal; r.pos is just past the backslash.
Status readEscape(reader& r, std::string& out) {
  if (atEnd(r)) return std::unexpected(unexpectedEnd());
  const unsigned char escape = peek(r);
  ++r.pos;
  switch (escape) {
    case '"':
      out += '"';
      break;
    case '\\':
      out += '\\';
      break;
    case '/':
      out += '/';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u': {
      auto unit = readHex4(r);
      if (!unit) return std::unexpected(std::move(unit.error()));
      char32_t value = *unit;
      if (value >= 0xD800 && value <= 0xDBFF) {
        // A high surrogate pairs only with an immediately following low surrogate escape;
        // anything else leaves it alone, and alone it reads as U+FFFD.
        const char32_t low = takeLowSurrogate(r);
        value = low ? 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
      } else if (value >= 0xDC00 && value <= 0xDFFF) {
        value = 0xFFFD;
      }
      appendUtf8(out, value);
      break;
    }
    default:
      return std::unexpected(invalidChar(escape, "in string escape code"));
  }
  return {};
}

// A string literal; r.pos is at its opening quote.
Status readString(reader& r, std::string& out) {
  ++r.pos;
  while (true) {
    if (atEnd(r)) return std::unexpected(unexpectedEnd());
    const unsigned char c = peek(r);
    if (c == '"') {
      ++r.pos;
      return {};
    }
    if (c < 0x20) return std::unexpected(invalidChar(c, "in string literal"));
    if (c >= 0x80) {
      const rune decoded = decodeRune(r.in.substr(r.pos));
      if (decoded.size == 0) {
        out += replacementUtf8;
        ++r.pos;
      } else {
        out.append(r.in.substr(r.pos, decoded.size));
        r.pos += decoded.size;
      }
      continue;
    }
    ++r.pos;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    RETURN_IF_ERROR(readEscape(r, out));
  }
}

void readDigits(reader& r) {
  while (!atEnd(r) && isDigit(peek(r))) ++r.pos;
}

// A number literal, kept as written; r.pos is at its "-" or first digit.
Status readNumber(reader& r, std::string& out) {
  const std::size_t start = r.pos;
  if (peek(r) == '-') ++r.pos;
  if (atEnd(r)) return std::unexpected(unexpectedEnd());
  if (peek(r) == '0') {
    ++r.pos;
  } else if (isDigit(peek(r))) {
    readDigits(r);
  } else {
    return std::unexpected(invalidChar(peek(r), "in numeric literal"));
  }
  if (!atEnd(r) && peek(r) == '.') {
    ++r.pos;
    if (atEnd(r)) return std::unexpected(unexpectedEnd());
    if (!isDigit(peek(r))) {
      return std::unexpected(invalidChar(peek(r), "after decimal point in numeric literal"));
    }
    readDigits(r);
  }
  if (!atEnd(r) && (peek(r) == 'e' || peek(r) == 'E')) {
    ++r.pos;
    if (atEnd(r)) return std::unexpected(unexpectedEnd());
    if (peek(r) == '+' || peek(r) == '-') ++r.pos;
    if (atEnd(r)) return std::unexpected(unexpectedEnd());
    if (!isDigit(peek(r))) {
      return std::unexpected(invalidChar(peek(r), "in exponent of numeric literal"));
    }
    readDigits(r);
  }
  out.assign(r.in.substr(start, r.pos - start));
  return {};
}

// "true", "false" or "null"; r.pos is at its first letter, which the caller has seen.
Status readLiteral(reader& r, std::string_view word) {
  ++r.pos;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (atEnd(r)) return std::unexpected(unexpectedEnd());
    if (peek(r) != static_cast<unsigned char>(word[i])) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[i];
      context += "')";
      return std::unexpected(invalidChar(peek(r), context));
    }
    ++r.pos;
  }
  return {};
}

// A string, number or literal into `out`; r.pos is at its first byte.
Status readScalar(reader& r, jsonValue& out) {
  const unsigned char c = peek(r);
  switch (c) {
    case '"':
      out.kind = jsonValue::Kind::String;
      return readString(r, out.text);
    case 't':
    case 'f':
      out.kind = jsonValue::Kind::Bool;
      out.boolean = c == 't';
      return readLiteral(r, c == 't' ? "true" : "false");
    case 'n':
      out.kind = jsonValue::Kind::Null;
      return readLiteral(r, "null");
    default:
      if (c == '-' || isDigit(c)) {
        out.kind = jsonValue::Kind::Number;
        return readNumber(r, out.text);
      }
      return std::unexpected(invalidChar(c, "looking for beginning of value"));
  }
}

// The name and colon of a further member of `object`; r.pos is at the name's quote, or at
// whatever stands in its place. Returns where the member's value goes.
Result<jsonValue*> readMemberName(reader& r, jsonValue& object) {
  if (peek(r) != '"') {
    return std::unexpected(invalidChar(peek(r), "looking for beginning of object key string"));
  }
  RETURN_IF_ERROR(anotherValue(r));
  auto& member = object.members.emplace_back();
  RETURN_IF_ERROR(readString(r, member.first));
  skipSpace(r);
  if (atEnd(r)) return std::unexpected(unexpectedEnd());
  if (peek(r) != ':') return std::unexpected(invalidChar(peek(r), "after object key"));
  ++r.pos;
  return &member.second;
}

// Where the next value of an open array or object goes: a new item, or the value of a member
// whose name and colon are read here.
Result<jsonValue*> nextSlot(reader& r, jsonValue& container) {
  if (container.kind == jsonValue::Kind::Array) {
    RETURN_IF_ERROR(anotherValue(r));
    return &container.items.emplace_back();
  }
  skipSpace(r);
  if (atEnd(r)) return std::unexpected(unexpectedEnd());
  return readMemberName(r, container);
}

// One value with everything inside it. The open arrays and objects are kept in a list rather
// than on the call stack, so that the depth limit, not the size of the stack, bounds nesting.
// A container in the list is never moved: only the innermost one gains items, and the outer
// ones hold it in place.
Status readDocument(reader& r, jsonValue& root) {
  std::vector<jsonValue*> open;  // innermost last
  jsonValue* slot = &root;       // where the next value goes
  while (true) {
    skipSpace(r);
    if (atEnd(r)) return std::unexpected(unexpectedEnd());
    const unsigned char c = peek(r);
    if (c == '[' || c == '{') {
      if (open.size() >= maxDepth) return failWith("exceeded max depth");
      const bool isArray = c == '[';
      slot->kind = isArray ? jsonValue::Kind::Array : jsonValue::Kind::Object;
      ++r.pos;
      skipSpace(r);
      if (atEnd(r)) return std::unexpected(unexpectedEnd());
      if (peek(r) != (isArray ? ']' : '}')) {
        open.push_back(slot);
        auto next = nextSlot(r, *slot);
        if (!next) return std::unexpected(std::move(next.error()));
        slot = *next;
        continue;
      }
      ++r.pos;
    } else {
      RETURN_IF_ERROR(readScalar(r, *slot));
    }
    // The value is complete; close containers until one takes a further value.
    while (true) {
      if (open.empty()) return {};
      jsonValue& container = *open.back();
      const bool isArray = container.kind == jsonValue::Kind::Array;
      skipSpace(r);
      if (atEnd(r)) return std::unexpected(unexpectedEnd());
      const unsigned char next = peek(r);
      ++r.pos;
      if (next == (isArray ? ']' : '}')) {
        open.pop_back();
        continue;
      }
      if (next != ',') {
        return std::unexpected(
            invalidChar(next, isArray ? "after array element" : "after object key:value pair"));
      }
      auto further = nextSlot(r, container);
      if (!further) return std::unexpected(std::move(further.error()));
      slot = *further;
      break;
    }
  }
}

std::string_view kindName(jsonValue::Kind kind) {
  switch (kind) {
    case jsonValue::Kind::Null:
      return "null";
    case jsonValue::Kind::Bool:
      return "bool";
    case jsonValue::Kind::Number:
      return "number";
    case jsonValue::Kind::String:
      return "string";
    case jsonValue::Kind::Array:
      return "array";
    case jsonValue::Kind::Object:
      return "object";
  }
  return "value";
}

Error cannotDecode(std::string_view what, std::string_view into) {
  std::string text = "cannot decode ";
  text += what;
  text += " into ";
  text += into;
  return makeError(std::move(text));
}

unsigned char asciiLower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// One ASCII byte of a quoted text, escaped where JSON or the records require it.
void appendAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    // Escaped so that a record can sit inside HTML or a script without harm.
    case '<':
      out += "\\u003c";
      break;
    case '>':
      out += "\\u003e";
      break;
    case '&':
      out += "\\u0026";
      break;
    default:
      if (c < 0x20) {
        out += "\\u00";
        appendHexByte(out, c);
      } else {
        out += static_cast<char>(c);
      }
  }
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendAscii(out, c);
      ++i;
      continue;
    }
    const rune decoded = decodeRune(s.substr(i));
    if (decoded.size == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Line and paragraph separators end a line in JavaScript source.
    if (decoded.value == 0x2028) {
      out += "\\u2028";
    } else if (decoded.value == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, decoded.size));
    }
    i += decoded.size;
  }
  out += '"';
}

}  // namespace

jsonValue::~jsonValue() {
  if (items.empty() && members.empty()) return;
  // Only children with children of their own wait in the list; the others go at once, with
  // their parent's storage, so that a flat array of the largest size is not held twice.
  std::vector<jsonValue> pending;
  const auto takeChildren = [&pending](jsonValue& value) {
    const auto parent = [](const jsonValue& child) {
      return !child.items.empty() || !child.members.empty();
    };
    for (jsonValue& item : value.items)
      if (parent(item)) pending.push_back(std::move(item));
    for (auto& member : value.members)
      if (parent(member.second)) pending.push_back(std::move(member.second));
    std::vector<jsonValue>().swap(value.items);
    std::vector<std::pair<std::string, jsonValue>>().swap(value.members);
  };
  takeChildren(*this);
  while (!pending.empty()) {
    jsonValue value = std::move(pending.back());
    pending.pop_back();
    takeChildren(value);
  }
}

Result<jsonValue> parseJson(std::string_view bytes) {
  reader r{bytes, 0, 1};
  jsonValue value;
  RETURN_IF_ERROR(readDocument(r, value));
  skipSpace(r);
  if (!atEnd(r)) return std::unexpected(invalidChar(peek(r), "after top-level value"));
  return value;
}

bool jsonNameMatches(std::string_view name, std::string_view key) {
  if (name == key) return true;
  // Simple case folding of the name, rune by rune. Besides the ASCII letters only two runes
  // fold to ASCII: U+212A KELVIN SIGN to "k" and U+017F LATIN SMALL LETTER LONG S to "s".
  std::size_t i = 0;
  std::size_t k = 0;
  while (i < name.size()) {
    unsigned char folded = 0;
    const rune decoded = decodeRune(name.substr(i));
    if (decoded.size == 0) return false;
    if (decoded.value < 0x80) {
      folded = asciiLower(static_cast<unsigned char>(decoded.value));
    } else if (decoded.value == 0x212A) {
      folded = 'k';
    } else if (decoded.value == 0x017F) {
      folded = 's';
    } else {
      return false;
    }
    i += decoded.size;
    if (k >= key.size()) return false;
    const unsigned char expected = static_cast<unsigned char>(key[k]);
    if (expected >= 0x80 || asciiLower(expected) != folded) return false;
    ++k;
  }
  return k == key.size();
}

Status decodeString(const jsonValue& value, std::string& field) {
  if (value.kind == jsonValue::Kind::Null) return {};
  if (value.kind != jsonValue::Kind::String)
    return std::unexpected(cannotDecode(kindName(value.kind), "string"));
  field = value.text;
  return {};
}

bool validUtf8(std::string_view text) {
  while (!text.empty()) {
    const rune r = decodeRune(text);
    if (r.size == 0) return false;
    text.remove_prefix(r.size);
  }
  return true;
}

Status decodeBool(const jsonValue& value, bool& field) {
  if (value.kind == jsonValue::Kind::Null) return {};
  if (value.kind != jsonValue::Kind::Bool)
    return std::unexpected(cannotDecode(kindName(value.kind), "boolean"));
  field = value.boolean;
  return {};
}

Status decodeInt64(const jsonValue& value, std::int64_t& field) {
  if (value.kind == jsonValue::Kind::Null) return {};
  if (value.kind != jsonValue::Kind::Number) {
    return std::unexpected(cannotDecode(kindName(value.kind), "integer"));
  }
  // The literal is named so that a fraction or an out-of-range value is recognisable.
  const auto refused = [&] {
    return std::unexpected(cannotDecode("number " + value.text, "integer"));
  };
  std::string_view digits = value.text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty()) return refused();
  // The magnitude of the most negative value is one more than that of the most positive.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (const char c : digits) {
    if (!isDigit(static_cast<unsigned char>(c))) return refused();
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return refused();
    magnitude = magnitude * 10 + digit;
  }
  field =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return {};
}

Result<std::span<const std::pair<std::string, jsonValue>>> decodeObject(const jsonValue& value) {
  if (value.kind == jsonValue::Kind::Null) return {};
  if (value.kind != jsonValue::Kind::Object)
    return std::unexpected(cannotDecode(kindName(value.kind), "object"));
  return std::span<const std::pair<std::string, jsonValue>>(value.members);
}

Result<std::span<const jsonValue>> decodeArray(const jsonValue& value) {
  if (value.kind == jsonValue::Kind::Null) return {};
  if (value.kind != jsonValue::Kind::Array)
    return std::unexpected(cannotDecode(kindName(value.kind), "array"));
  return std::span<const jsonValue>(value.items);
}

int jsonKeyIndex(std::string_view name, std::initializer_list<std::string_view> keys) {
  int index = 0;
  for (const std::string_view key : keys) {
    if (name == key) return index;
    ++index;
  }
  index = 0;
  for (const std::string_view key : keys) {
    if (jsonNameMatches(name, key)) return index;
    ++index;
  }
  return -1;
}

std::string writeJsonObject(std::vector<jsonMember> members) {
  // Sorted through positions rather than with std::stable_sort, whose temporary buffer
  // libstdc++ 12 takes from a routine that clang reports as deprecated. std::string compares
  // as unsigned bytes, which is the order the records promise.
  std::vector<std::size_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int byKey = members[a].key.compare(members[b].key);
    return byKey != 0 ? byKey < 0 : a < b;
  });
  std::string out = "{";
  for (std::size_t i = 0; i < order.size(); ++i) {
    const jsonMember& member = members[order[i]];
    if (i > 0) out += ',';
    appendQuoted(out, member.key);
    out += ':';
    if (const auto* text = std::get_if<std::string>(&member.value)) {
      appendQuoted(out, *text);
    } else {
      char buffer[24];
      const auto result =
          std::to_chars(buffer, buffer + sizeof buffer, std::get<std::int64_t>(member.value));
      out.append(buffer, result.ptr);
    }
  }
  out += '}';
  return out;
}

std::string jsonString(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

}  // namespace bootstrap

namespace bootstrap {

Status checkNoRepeatedMembers(const jsonValue& value) {
  // An explicit list rather than recursion: the host thread may have a small stack.
  std::vector<const jsonValue*> pending{&value};
  while (!pending.empty()) {
    const jsonValue* at = pending.back();
    pending.pop_back();
    for (const jsonValue& item : at->items) pending.push_back(&item);
    std::vector<std::string_view> names;
    names.reserve(at->members.size());
    for (const auto& [name, member] : at->members) {
      names.push_back(name);
      pending.push_back(&member);
    }
    std::sort(names.begin(), names.end());
    const auto repeated = std::adjacent_find(names.begin(), names.end());
    // The name is outside text, shown as every message shows it.
    if (repeated != names.end())
      return failWith("repeated member \"" + printable(*repeated) + "\"");
  }
  return {};
}

int jsonExactKeyIndex(std::string_view name, std::initializer_list<std::string_view> keys) {
  int index = 0;
  for (const std::string_view key : keys) {
    if (name == key) return index;
    ++index;
  }
  return -1;
}

}  // namespace bootstrap
