/*
 * Tests the JSON reader and writer. `parseJson` builds a `jsonValue` tree whose number literals
 * stay as text and whose repeated members stay in source order, and it fails with fixed messages
 * on bad input, on too deep nesting or on too many values. The decode helpers move one value into
 * an integer, string, bool, member list or item list, leaving the field as it was on null.
 * `jsonNameMatches` and `jsonKeyIndex` match member names against keys with case folding, and
 * `writeJsonObject` emits sorted, escaped objects that `parseJson` reads back. A sample record
 * decoder shows these pieces combined in a walk over an object's members.
 */
#include "primitives/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace bootstrap {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

// The tree of a parsed value in a compact form: strings as their raw bytes in quotes,
// numbers as their literal text.
std::string dump(const jsonValue& value) {
  // Recurses once per level of the tree; strings are wrapped in quotes without escaping, so rows
  // compare raw decoded bytes.
  switch (value.kind) {
    case jsonValue::Kind::Null:
      return "null";
    case jsonValue::Kind::Bool:
      return value.boolean ? "true" : "false";
    case jsonValue::Kind::Number:
      return value.text;
    case jsonValue::Kind::String:
      return "\"" + value.text + "\"";
    case jsonValue::Kind::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ",";
        out += dump(value.items[i]);
      }
      return out + "]";
    }
    case jsonValue::Kind::Object: {
      std::string out = "{";
      for (std::size_t i = 0; i < value.members.size(); ++i) {
        if (i > 0) out += ",";
        out += "\"" + value.members[i].first + "\":" + dump(value.members[i].second);
      }
      return out + "}";
    }
  }
  // Reached only for a kind value outside the listed enumerators.
  return "?";
}

// The decoded text of a one-string document.
std::string stringOf(const std::string& json) {
  // Collapses the three outcomes into one string, so a row can expect either the decoded text, a
  // marked error or a wrong kind.
  auto parsed = parseJson(json);
  if (!parsed) return "error: " + parsed.error().message;
  if (parsed->kind != jsonValue::Kind::String) return "not a string";
  return parsed->text;
}

TEST(Json, ParsesValidDocuments) {
  struct row {
    const char* name;
    std::string input;
    std::string tree;
  };
  // Numbers keep their source literal, so "-0", "12.50e-03" and a 30-digit integer come back
  // unchanged; repeated names stay as separate members in order, and escapes in member names are
  // decoded.
  const row rows[] = {
      {"null", "null", "null"},
      {"true with white space", " \t\r\n true \n", "true"},
      {"false", "false", "false"},
      {"zero", "0", "0"},
      {"negative zero", "-0", "-0"},
      {"literal kept", "12.50e-03", "12.50e-03"},
      {"upper-case exponent with plus", "1E+2", "1E+2"},
      {"negative fraction", "-1.0", "-1.0"},
      {"huge number kept", "123456789012345678901234567890", "123456789012345678901234567890"},
      {"empty string", "\"\"", "\"\""},
      {"delete character is plain", "\"\x7F\"", "\"\x7F\""},
      {"empty array", "[]", "[]"},
      {"empty object", "{}", "{}"},
      {"nested", "[1,[2,[3]],{}]", "[1,[2,[3]],{}]"},
      {"repeated members kept in order", R"({"a":1,"b":2,"a":3})", R"({"a":1,"b":2,"a":3})"},
      {"nested object", R"({"a":{"b":[true,null]}})", R"({"a":{"b":[true,null]}})"},
      {"white space everywhere", " [ 1 , { \"a\" : 2 } , [ ] ] ", R"([1,{"a":2},[]])"},
      {"escaped member name", R"({"i\u0064":"x"})", R"({"id":"x"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto parsed = parseJson(r.input);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(dump(*parsed), r.tree);
  }
}

TEST(Json, RefusesInvalidDocuments) {
  struct row {
    const char* name;
    std::string input;
    const char* message;
  };
  // Input that stops before a value is complete always gives the end-of-input message; otherwise
  // the message names the character and the parser's state, writing controls and non-ASCII bytes
  // as \n, \t or \xNN. "01" fails after the top-level value because "0" is already a whole number,
  // and the byte order mark, form feed and non-breaking space rows show only space, tab, CR and LF
  // count as white space.
  const row rows[] = {
      {"empty input", "", "unexpected end of JSON input"},
      {"only white space", " \n\t\r", "unexpected end of JSON input"},
      {"truncated literal", "nul", "unexpected end of JSON input"},
      {"unclosed object", "{", "unexpected end of JSON input"},
      {"unclosed array after comma", "[1,", "unexpected end of JSON input"},
      {"unclosed string", "\"abc", "unexpected end of JSON input"},
      {"unfinished escape", "\"\\", "unexpected end of JSON input"},
      {"unfinished unicode escape", "\"\\u00", "unexpected end of JSON input"},
      {"lone minus", "-", "unexpected end of JSON input"},
      {"no digit after point", "1.", "unexpected end of JSON input"},
      {"no digit after exponent sign", "1e+", "unexpected end of JSON input"},
      {"bare word", "x", "invalid character 'x' looking for beginning of value"},
      {"leading plus", "+1", "invalid character '+' looking for beginning of value"},
      {"leading point", ".5", "invalid character '.' looking for beginning of value"},
      {"leading zero", "01", "invalid character '1' after top-level value"},
      {"leading zero in array", "[01]", "invalid character '1' after array element"},
      {"minus without digit", "-x", "invalid character 'x' in numeric literal"},
      {"point without digit", "1.x",
       "invalid character 'x' after decimal point in numeric literal"},
      {"exponent without digit", "1ex", "invalid character 'x' in exponent of numeric literal"},
      {"not a number", "NaN", "invalid character 'N' looking for beginning of value"},
      {"infinity", "-Infinity", "invalid character 'I' in numeric literal"},
      {"trailing comma in array", "[1,]", "invalid character ']' looking for beginning of value"},
      {"trailing comma in object", R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string"},
      {"unquoted name", "{a:1}",
       "invalid character 'a' looking for beginning of object key string"},
      {"single-quoted name", "{'a':1}",
       "invalid character '\\'' looking for beginning of object key string"},
      {"missing colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"missing comma in object", R"({"a":1 "b":2})",
       "invalid character '\"' after object key:value pair"},
      {"missing comma in array", "[1 2]", "invalid character '2' after array element"},
      {"second object", "{} {}", "invalid character '{' after top-level value"},
      {"second number", "1 2", "invalid character '2' after top-level value"},
      {"trailing text", "null x", "invalid character 'x' after top-level value"},
      {"trailing comma at top level", "{},", "invalid character ',' after top-level value"},
      {"trailing zero byte", std::string("1\0", 2),
       "invalid character '\\x00' after top-level value"},
      {"broken literal", "tru e", "invalid character ' ' in literal true (expecting 'e')"},
      {"wrong case literal", "nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"upper-case literal", "True", "invalid character 'T' looking for beginning of value"},
      {"comment", "// c\n1", "invalid character '/' looking for beginning of value"},
      {"block comment after value", "1 /* c */", "invalid character '/' after top-level value"},
      {"newline in string", "\"a\nb\"", "invalid character '\\n' in string literal"},
      {"tab in string", "\"a\tb\"", "invalid character '\\t' in string literal"},
      {"control character in string", "\"\x01\"", "invalid character '\\x01' in string literal"},
      {"control character in name", "{\"\x1F\":1}", "invalid character '\\x1f' in string literal"},
      {"unknown escape", R"("\x")", "invalid character 'x' in string escape code"},
      {"escaped apostrophe", R"("\'")", "invalid character '\\'' in string escape code"},
      {"bad hexadecimal digit", R"("\u12g4")",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"short unicode escape", R"("\u12")",
       "invalid character '\"' in \\u hexadecimal character escape"},
      {"byte order mark", "\xEF\xBB\xBF{}",
       "invalid character '\\xef' looking for beginning of value"},
      {"form feed is not white space", "\f1",
       "invalid character '\\x0c' looking for beginning of value"},
      {"non-breaking space is not white space", "1\xC2\xA0",
       "invalid character '\\xc2' after top-level value"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto parsed = parseJson(r.input);
    // `dump` is evaluated only when the assertion fails, that is when parsing succeeded, so the
    // dereference is then valid.
    ASSERT_FALSE(parsed) << dump(*parsed);
    EXPECT_EQ(parsed.error().message, r.message);
  }
}

TEST(Json, DecodesStrings) {
  struct row {
    const char* name;
    std::string input;
    std::string text;
  };
  // A high surrogate escape followed by a low one forms one four-byte character, while each
  // unpaired surrogate becomes one replacement; in "high, high, low" only the first high is lone.
  // Raw invalid input gives one replacement per byte: 2 for the overlong slash, 4 beyond the
  // maximum, and 3 then "x" for the sequence cut before a letter.
  const row rows[] = {
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"ascii escape", R"("\u0041")", "A"},
      {"two-byte escape", R"("\u00e9")", "\xC3\xA9"},
      {"three-byte escape, upper-case digits", R"("\u20AC")", "\xE2\x82\xAC"},
      {"zero escape", R"("a\u0000b")", std::string("a\0b", 3)},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"surrogate pair, upper-case digits", R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("\ud83d")", fffd},
      {"high surrogate before a letter", R"("\ud83dx")", fffd + "x"},
      {"lone low surrogate", R"("\ude00")", fffd},
      {"pair in the wrong order", R"("\ude00\ud83d")", fffd + fffd},
      {"high, high, low", R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {"high before a plain escape", R"("\ud83d\u0041")", fffd + "A"},
      {"high before a short escape", R"("\ud83d\n")", fffd + "\n"},
      {"escaped replacement character", R"("\ufffd")", fffd},
      {"valid utf-8 kept", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"largest code point kept", "\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF"},
      {"invalid byte",
       "\"a\xFE"
       "b\"",
       "a" + fffd + "b"},
      {"lone continuation byte", "\"\x80\"", fffd},
      {"overlong slash", "\"\xC0\xAF\"", fffd + fffd},
      {"overlong three-byte form", "\"\xE0\x80\xAF\"", fffd + fffd + fffd},
      {"overlong four-byte form", "\"\xF0\x80\x80\xAF\"", fffd + fffd + fffd + fffd},
      {"encoded surrogate", "\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {"lead byte F5", "\"\xF5\"", fffd},
      {"truncated sequence before the quote", "\"\xE2\x82\"", fffd + fffd},
      {"truncated sequence before a letter", "\"\xF0\x9F\x98x\"", fffd + fffd + fffd + "x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(stringOf(r.input), r.text);
  }
  // Member names are decoded the same way: a raw invalid byte in a name becomes the replacement
  // sequence.
  auto parsed = parseJson("{\"\xFF\":1}");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->members.size(), 1u);
  EXPECT_EQ(parsed->members[0].first, fffd);
}

TEST(Json, NeverReadsPastTheGivenBytes) {
  // The views end inside a token while the backing text goes on.
  const std::string backing = "\"\\u0041\xE2\x82\xAC\"\"\\u0041\"";
  const std::size_t whole = 11;  // the first string literal
  for (std::size_t size = 0; size < whole; ++size) {
    SCOPED_TRACE(size);
    auto parsed = parseJson(std::string_view(backing).substr(0, size));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, "unexpected end of JSON input");
  }
  auto parsed = parseJson(std::string_view(backing).substr(0, whole));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->text, "A\xE2\x82\xAC");
}

// The document holds every kind of token, so a cut at each position lands inside or after each of
// them, and every cut must give end of input, never a character error.
TEST(Json, EveryStrictPrefixIsUnexpectedEnd) {
  const std::string document =
      R"({"a":[1,-2.5e+3,0.25E-1,true,false,null,"x\u00e9\ud83d\ude00\n"],"b":{},"c":[]})";
  ASSERT_TRUE(parseJson(document));
  for (std::size_t size = 0; size < document.size(); ++size) {
    SCOPED_TRACE(document.substr(0, size));
    auto parsed = parseJson(document.substr(0, size));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, "unexpected end of JSON input");
  }
}

TEST(Json, LimitsNesting) {
  // Depth counts arrays and objects alike: 10000 levels parse, and the 10001st fails with
  // "exceeded max depth".
  const auto arrays = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  const auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(depth, '}');
  };
  auto deepest = parseJson(arrays(10000));
  ASSERT_TRUE(deepest) << deepest.error().message;
  std::size_t depth = 0;
  // Follows the first item down while the kind is Array to count the levels actually built; the
  // innermost array is empty, which ends the walk.
  for (const jsonValue* v = &*deepest; v->kind == jsonValue::Kind::Array; v = &v->items[0]) {
    ++depth;
    if (v->items.empty()) break;
  }
  EXPECT_EQ(depth, 10000u);
  EXPECT_TRUE(parseJson(objects(10000)));
  std::string mixed;
  // Each repetition opens an array and then an object with a name, two levels, so the depth limit
  // is hit long before the text ends.
  for (int i = 0; i < 200000; ++i) mixed += "[{\"a\":";
  struct row {
    const char* name;
    std::string input;
    const char* message;
  };
  const row rows[] = {
      {"10001 arrays", arrays(10001), "exceeded max depth"},
      {"10001 objects", objects(10001), "exceeded max depth"},
      {"a million unclosed arrays", std::string(1000000, '['), "exceeded max depth"},
      {"arrays and objects", mixed, "exceeded max depth"},
      // An object needs a name before the next level.
      {"a run of braces", std::string(1000000, '{'),
       "invalid character '{' looking for beginning of object key string"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto parsed = parseJson(r.input);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, r.message);
  }
}

// What a document can make the reader build is bounded by its count of values, the whole
// and every item and member value; the value past the cap is refused before it is built.
TEST(Json, LimitsTheValuesBuilt) {
  // `count` values in all: an array of zeros, or an object of members a0, a1, ...
  const auto zeros = [](std::size_t count) {
    std::string text = "[";
    // Writes count − 1 zeros, so with the array itself there are `count` values.
    for (std::size_t i = 1; i < count; ++i) text += i > 1 ? ",0" : "0";
    return text + "]";
  };
  const auto members = [](std::size_t count) {
    std::string text = "{";
    // Members a1 through a(count − 1) plus the object itself make `count` values.
    for (std::size_t i = 1; i < count; ++i)
      text += (i > 1 ? ",\"a" : "\"a") + std::to_string(i) + "\":0";
    return text + "}";
  };
  const auto nested = [](std::size_t count) {  // [[0,...],[0]]: the zeros and 4 more
    std::string text = "[[";
    // Writes count − 4 zeros into the first inner array; the outer array, the two inner arrays and
    // the last zero make up the other 4.
    for (std::size_t i = 0; i + 4 < count; ++i) text += i > 0 ? ",0" : "0";
    return text + "],[0]]";
  };
  struct row {
    const char* name;
    std::string input;
    const char* message;  // "" : parsed
  };
  // The messages give the cap as 131072: an array of exactly that many values parses, one more
  // fails, and values in nested arrays add to one running count. 524288 zeros written as "0,"
  // pairs fill about 1 MiB, four times the cap.
  const row rows[] = {
      {"an array at the cap", zeros(kMaxJsonValues), ""},
      {"an object past the cap", members(kMaxJsonValues + 1), "more than 131072 values"},
      {"arrays inside, past the cap, counted together", nested(kMaxJsonValues + 1),
       "more than 131072 values"},
      // 1 MiB of the densest JSON there is.
      {"a body of 1 MiB of zeros", zeros(524288), "more than 131072 values"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto parsed = parseJson(r.input);
    if (*r.message == '\0') {
      EXPECT_TRUE(parsed) << parsed.error().message;
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message, r.message);
    }
  }
}

// A repeated name is outside text: the message shows it printable, C1 controls included.
TEST(Json, RepeatedMemberIsNamedPrintably) {
  struct row {
    const char* name;
    std::string input;
    const char* message;
  };
  const row rows[] = {
      {"plain", R"({"a":{"serial":1,"serial":2}})", "repeated member \"serial\""},
      {"C1 control, raw",
       "{\"\xc2\x9b"
       "2J\":1,\"\xc2\x9b"
       "2J\":2}",
       "repeated member \"\\xc2\\x9b2J\""},
      {"C1 control, escaped", R"([{"\u0085":1,"\u0085":2}])", "repeated member \"\\xc2\\x85\""},
      {"escape sequence", R"({"\u001b[2J":1,"\u001b[2J":2})", "repeated member \"\\x1b[2J\""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto parsed = parseJson(r.input);
    ASSERT_TRUE(parsed) << parsed.error().message;
    // The parsed tree keeps both members, so repetition is reported only by this separate check.
    auto once = checkNoRepeatedMembers(*parsed);
    ASSERT_FALSE(once);
    EXPECT_EQ(once.error().message, r.message);
  }
}

// The deepest document is read and destroyed on a thread with a small stack, as an
// application's worker thread may have: neither step takes a frame per level.
TEST(Json, DeepestDocumentOnASmallStack) {
  struct work {
    std::string text;
    bool parsed = false;
  } job{std::string(10000, '[') + std::string(10000, ']')};
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // 256 KiB of stack; returning from recursive parsing or recursive destruction at full depth
  // would need more than that.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  const auto body = [](void* argument) -> void* {
    auto* w = static_cast<work*>(argument);
    // The returned Result is a temporary destroyed in this statement, so the whole tree is both
    // built and torn down on the small stack.
    w->parsed = static_cast<bool>(parseJson(w->text));
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, body, &job), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
  EXPECT_TRUE(job.parsed);
}

TEST(Json, MatchesMemberNames) {
  struct row {
    const char* name;
    std::string member;
    const char* key;
    bool matches;
  };
  // ASCII letters match in either case. Per the rows, the kelvin sign and long s forms also fold
  // to k and s, but never to other letters. The other non-ASCII forms, invalid bytes, and
  // truncated or overlong sequences never fold, though identical invalid bytes still match
  // exactly. Punctuation must match as written, and the lengths must agree.
  const row rows[] = {
      {"exact", "id", "id", true},
      {"upper case", "ID", "id", true},
      {"mixed case", "iD", "id", true},
      {"camel case key", "SINCEMS", "sinceMs", true},
      {"empty name and key", "", "", true},
      {"empty name", "", "id", false},
      {"prefix", "i", "id", false},
      {"longer", "idd", "id", false},
      {"trailing blank", "id ", "id", false},
      {"kelvin sign for k",
       "\xE2\x84\xAA"
       "ey",
       "key", true},
      {"kelvin sign for K", "\xE2\x84\xAA", "K", true},
      {"long s for s",
       "\xC5\xBF"
       "ha256",
       "sha256", true},
      {"long s for S",
       "\xC5\xBF"
       "HA256",
       "SHA256", true},
      {"kelvin sign is not s", "\xE2\x84\xAA", "s", false},
      {"minus as written", "sha-256", "sha-256", true},
      {"underscore as written", "sha_256", "sha_256", true},
      {"minus is not underscore", "sha-256", "sha_256", false},
      {"underscore is not minus", "sha_256", "sha-256", false},
      {"missing minus", "sha256", "sha-256", false},
      {"dotted capital I",
       "\xC4\xB0"
       "d",
       "id", false},
      {"dotless small i",
       "\xC4\xB1"
       "d",
       "id", false},
      {"fullwidth letters", "\xEF\xBD\x89\xEF\xBD\x84", "id", false},
      {"combining dot",
       "i\xCC\x87"
       "d",
       "id", false},
      {"replacement character", fffd + "d", "id", false},
      {"invalid utf-8",
       "\xFF"
       "d",
       "\xFF"
       "d",
       true},
      {"invalid utf-8 never folds", "I\xFF", "i\xFF", false},
      {"overlong k never folds", "\xC1\xAB", "k", false},
      {"truncated kelvin sign", "\xE2\x84", "k", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(jsonNameMatches(r.member, r.key), r.matches);
  }
}

TEST(Json, KeyIndexPrefersAnExactMatch) {
  // The result is the index of the matching key, or −1 for none; an exact match wins over an
  // earlier folded one, so "id" picks index 1 of {"Id","id"}, while "ID", matching neither
  // exactly, takes the first folded match at 0.
  EXPECT_EQ(jsonKeyIndex("id", {"id", "app", "data", "parent"}), 0);
  EXPECT_EQ(jsonKeyIndex("PARENT", {"id", "app", "data", "parent"}), 3);
  EXPECT_EQ(jsonKeyIndex("other", {"id", "app", "data", "parent"}), -1);
  EXPECT_EQ(jsonKeyIndex("id", {"Id", "id"}), 1);
  EXPECT_EQ(jsonKeyIndex("ID", {"Id", "id"}), 0);
  EXPECT_EQ(jsonKeyIndex("\xC5\xBF"
                         "ha256",
                         {"sha256"}),
            0);
  // An empty key list never matches.
  EXPECT_EQ(jsonKeyIndex("x", {}), -1);
}

// Success when `message` is empty, otherwise the failure with exactly that text.
void expectOutcome(const Status& outcome, const std::string& message) {
  // On failure, ASSERT_FALSE returns only from this helper, so the calling test still runs its
  // following checks.
  if (message.empty()) {
    EXPECT_TRUE(outcome) << outcome.error().message;
  } else {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, message);
  }
}

TEST(Json, DecodesIntegers) {
  struct row {
    const char* name;
    const char* input;
    std::int64_t value;
    const char* message;  // empty when decoding succeeds
  };
  // Every row starts the field at 7, so rows that fail or read null must leave 7 in place.
  constexpr std::int64_t unchanged = 7;
  // Only plain integer literals within the int64 range decode. A fraction or exponent fails even
  // when the value is whole, as in 1.0 or 0e0, and the message quotes the literal; other kinds
  // fail naming their kind.
  const row rows[] = {
      {"zero", "0", 0, ""},
      {"negative zero", "-0", 0, ""},
      {"positive", "42", 42, ""},
      {"negative", "-42", -42, ""},
      {"largest", "9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
      {"smallest", "-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"null leaves the field", "null", unchanged, ""},
      {"one above the largest", "9223372036854775808", unchanged,
       "cannot decode number 9223372036854775808 into integer"},
      {"one below the smallest", "-9223372036854775809", unchanged,
       "cannot decode number -9223372036854775809 into integer"},
      {"two to the 64th", "18446744073709551616", unchanged,
       "cannot decode number 18446744073709551616 into integer"},
      {"largest unsigned", "18446744073709551615", unchanged,
       "cannot decode number 18446744073709551615 into integer"},
      {"twenty digits", "99999999999999999999", unchanged,
       "cannot decode number 99999999999999999999 into integer"},
      {"fraction", "1.0", unchanged, "cannot decode number 1.0 into integer"},
      {"negative fraction", "-1.5", unchanged, "cannot decode number -1.5 into integer"},
      {"exponent", "1e3", unchanged, "cannot decode number 1e3 into integer"},
      {"upper-case exponent", "1E3", unchanged, "cannot decode number 1E3 into integer"},
      {"zero exponent", "0e0", unchanged, "cannot decode number 0e0 into integer"},
      {"string of digits", "\"5\"", unchanged, "cannot decode string into integer"},
      {"bool", "true", unchanged, "cannot decode bool into integer"},
      {"array", "[1]", unchanged, "cannot decode array into integer"},
      {"object", "{}", unchanged, "cannot decode object into integer"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto parsed = parseJson(r.input);
    ASSERT_TRUE(parsed) << parsed.error().message;
    std::int64_t field = unchanged;
    auto decoded = decodeInt64(*parsed, field);
    expectOutcome(decoded, r.message);
    EXPECT_EQ(field, r.value);
  }
}

TEST(Json, DecodesStringFields) {
  struct row {
    const char* name;
    const char* input;
    const char* value;
    const char* message;  // empty when decoding succeeds
  };
  // An empty string replaces the field, null leaves "before", and any other kind fails without
  // touching it.
  const row rows[] = {
      {"string", R"("x")", "x", ""},
      {"empty string replaces", R"("")", "", ""},
      {"null leaves the field", "null", "before", ""},
      {"number", "5", "before", "cannot decode number into string"},
      {"bool", "false", "before", "cannot decode bool into string"},
      {"array", R"(["x"])", "before", "cannot decode array into string"},
      {"object", R"({"x":"y"})", "before", "cannot decode object into string"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto parsed = parseJson(r.input);
    ASSERT_TRUE(parsed) << parsed.error().message;
    std::string field = "before";
    auto decoded = decodeString(*parsed, field);
    expectOutcome(decoded, r.message);
    EXPECT_EQ(field, r.value);
  }
}

TEST(Json, ValidUtf8) {
  // These are the same rules applied to raw string bytes: overlong forms, encoded surrogates,
  // values above the maximum, cut-short sequences and stray continuation bytes are invalid, and
  // empty text is valid.
  const std::pair<std::string_view, bool> rows[] = {
      {"", true},
      {"/Applications/Holvirac.app", true},
      {"\xC3\xA9", true},           // U+00E9
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\x80", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"a\x80", false},             // a lone continuation byte
      {"\xFF", false},
  };
  for (const auto& [text, valid] : rows) {
    // PrintToString escapes the bytes, so a failing row reads clearly in the trace.
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_EQ(validUtf8(text), valid);
  }
}

TEST(Json, DecodesBooleanFields) {
  struct row {
    const char* name;
    const char* input;
    bool before;
    bool value;
    const char* message;  // empty when decoding succeeds
  };
  // Only true and false replace the field; null keeps it, and a string such as "false" is a kind
  // error.
  const row rows[] = {
      {"true replaces", "true", false, true, ""},
      {"false replaces", "false", true, false, ""},
      {"null leaves the field", "null", true, true, ""},
      {"number", "0", true, true, "cannot decode number into boolean"},
      {"string", R"("false")", true, true, "cannot decode string into boolean"},
      {"array", "[false]", true, true, "cannot decode array into boolean"},
      {"object", "{}", true, true, "cannot decode object into boolean"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto parsed = parseJson(r.input);
    ASSERT_TRUE(parsed) << parsed.error().message;
    bool field = r.before;
    auto decoded = decodeBool(*parsed, field);
    expectOutcome(decoded, r.message);
    EXPECT_EQ(field, r.value);
  }
}

TEST(Json, DecodesObjectsAndArrays) {
  struct row {
    const char* input;
    std::size_t count;
    const char* objectMessage;  // empty when decodeObject succeeds
    const char* arrayMessage;   // empty when decodeArray succeeds
  };
  // Null decodes to an empty member list and an empty item list alike; both repeated members are
  // returned, so `decodeObject` does not reject repetition.
  const row rows[] = {
      {"null", 0, "", ""},
      {R"({"a":1,"a":2})", 2, "", "cannot decode object into array"},
      {"[1,2,3]", 3, "cannot decode array into object", ""},
      {R"("x")", 0, "cannot decode string into object", "cannot decode string into array"},
      {"1", 0, "cannot decode number into object", "cannot decode number into array"},
      {"true", 0, "cannot decode bool into object", "cannot decode bool into array"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    auto parsed = parseJson(r.input);
    ASSERT_TRUE(parsed) << parsed.error().message;
    auto members = decodeObject(*parsed);
    auto items = decodeArray(*parsed);
    if (std::string(r.objectMessage).empty()) {
      ASSERT_TRUE(members) << members.error().message;
      EXPECT_EQ(members->size(), r.count);
    } else {
      ASSERT_FALSE(members);
      EXPECT_EQ(members.error().message, r.objectMessage);
    }
    if (std::string(r.arrayMessage).empty()) {
      ASSERT_TRUE(items) << items.error().message;
      EXPECT_EQ(items->size(), r.count);
    } else {
      ASSERT_FALSE(items);
      EXPECT_EQ(items.error().message, r.arrayMessage);
    }
  }
}

// A record decoder written the way the header describes, to show the walk's semantics.
struct sample {
  std::string ID;
  std::string App;
  std::int64_t Parent = 0;
  std::string SHA;
};

Result<sample> decodeSample(std::string_view bytes) {
  // Any value other than an object or null fails at `decodeObject`. Members are then handled in
  // source order, so a later match overwrites an earlier one and a null member keeps the earlier
  // value. Unknown names are skipped without looking at their values.
  auto parsed = parseJson(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  sample record;
  auto members = decodeObject(*parsed);
  if (!members) return std::unexpected(members.error());
  for (const auto& [name, member] : *members) {
    // The position of the matching key picks the field, and −1 falls to the default branch.
    switch (jsonKeyIndex(name, {"id", "app", "parent", "sha256"})) {
      case 0:
        // The first failing decode becomes the record's error, discarding any fields already
        // filled.
        RETURN_IF_ERROR(decodeString(member, record.ID));
        break;
      case 1:
        RETURN_IF_ERROR(decodeString(member, record.App));
        break;
      case 2:
        RETURN_IF_ERROR(decodeInt64(member, record.Parent));
        break;
      case 3:
        RETURN_IF_ERROR(decodeString(member, record.SHA));
        break;
      default:
        break;
    }
  }
  return record;
}

TEST(Json, RecordWalkFollowsTheReadingRules) {
  struct row {
    const char* name;
    std::string input;
    sample expected;
    const char* message;  // empty when decoding succeeds
  };
  // With folding, "ID" and "PARENT" overwrite the earlier values. In "folded name", only the
  // second name folds to id, so ID ends as "y". Parse errors such as text after the object surface
  // before any member is decoded.
  const row rows[] = {
      {"all members", R"({"id":"x","app":"/A","parent":5})", {"x", "/A", 5, ""}, ""},
      {"null document leaves the record empty", "null", {}, ""},
      {"missing members stay empty", "{}", {}, ""},
      {"repeated member decoded again",
       R"({"id":"a","ID":"b","Parent":5,"PARENT":7})",
       {"b", "", 7, ""},
       ""},
      {"repeated null keeps the earlier value", R"({"id":"a","id":null})", {"a", "", 0, ""}, ""},
      {"unknown members skipped",
       R"({"other":{"deep":[1,{"id":"no"}]},"app":"/x"})",
       {"", "/x", 0, ""},
       ""},
      {"long s, raw and escaped",
       "{\"\xC5\xBFHA256\":\"a\",\"\\u017fha256\":\"b\"}",
       {"", "", 0, "b"},
       ""},
      {"folded name", "{\"\xC4\xB0\x44\":\"x\",\"I\\u0044\":\"y\"}", {"y", "", 0, ""}, ""},
      {"minus is not underscore", R"({"i-d":"x","i_d":"y"})", {}, ""},
      {"string for an integer", R"({"parent":"5"})", {}, "cannot decode string into integer"},
      {"fraction for an integer", R"({"parent":2.0})", {}, "cannot decode number 2.0 into integer"},
      {"number for a string", R"({"id":1})", {}, "cannot decode number into string"},
      {"error after a good member",
       R"({"id":"a","app":[]})",
       {},
       "cannot decode array into string"},
      {"array document", "[]", {}, "cannot decode array into object"},
      {"string document", R"("x")", {}, "cannot decode string into object"},
      {"text after the object",
       R"({"id":"a"} x)",
       {},
       "invalid character 'x' after top-level value"},
      {"two objects", R"({"id":"a"}{"id":"b"})", {}, "invalid character '{' after top-level value"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto decoded = decodeSample(r.input);
    if (std::string(r.message).empty()) {
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_EQ(decoded->ID, r.expected.ID);
      EXPECT_EQ(decoded->App, r.expected.App);
      EXPECT_EQ(decoded->Parent, r.expected.Parent);
      EXPECT_EQ(decoded->SHA, r.expected.SHA);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message, r.message);
    }
  }
}

TEST(Json, WritesObjectsByteForByte) {
  struct row {
    const char* name;
    std::vector<jsonMember> members;
    std::string written;
  };
  const row rows[] = {
      {"no members", {}, "{}"},
      {"sorted keys",
       {{"sinceMs", std::int64_t{5}}, {"phase", std::string("copying")}, {"id", std::string("y")}},
       R"({"id":"y","phase":"copying","sinceMs":5})"},
      {"byte order",
       {{"b", std::int64_t{1}},
        {"ab", std::int64_t{2}},
        {"a", std::int64_t{3}},
        {"B", std::int64_t{4}},
        {"\xC3\xA9", std::int64_t{5}},
        {"z", std::int64_t{6}}},
       "{\"B\":4,\"a\":3,\"ab\":2,\"b\":1,\"z\":6,\"\xC3\xA9\":5}"},
      {"equal keys keep their order",
       {{"b", std::string("1")}, {"a", std::string("2")}, {"b", std::string("3")}},
       R"({"a":"2","b":"1","b":"3"})"},
      {"integers",
       {{"a", std::int64_t{0}},
        {"b", std::int64_t{-1}},
        {"c", std::numeric_limits<std::int64_t>::min()},
        {"d", std::numeric_limits<std::int64_t>::max()}},
       R"({"a":0,"b":-1,"c":-9223372036854775808,"d":9223372036854775807})"},
      {"quote and backslash", {{"k", std::string("a\"b\\c")}}, R"({"k":"a\"b\\c"})"},
      {"short escapes", {{"k", std::string("\b\f\n\r\t")}}, R"({"k":"\b\f\n\r\t"})"},
      {"other control characters",
       {{"k", std::string("\x00\x01\x0b\x1f", 4)}},
       R"({"k":"\u0000\u0001\u000b\u001f"})"},
      {"html characters",
       {{"k", std::string("<a href='x'>&</a>")}},
       R"({"k":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"})"},
      {"line and paragraph separators",
       {{"k", std::string("a\xE2\x80\xA8"
                          "b\xE2\x80\xA9")}},
       R"({"k":"a\u2028b\u2029"})"},
      {"plain characters unescaped",
       {{"k", std::string("/'\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")}},
       "{\"k\":\"/'\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}"},
      {"invalid utf-8",
       {{"k", std::string("a\xFF"
                          "b\xC0\xAF\xED\xA0\x80\xE2\x82")}},
       R"({"k":"a\ufffdb\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd"})"},
      {"escaped keys", {{"<k>\n", std::string("v")}}, R"({"\u003ck\u003e\n":"v"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(writeJsonObject(r.members), r.written);
  }
}

TEST(Json, WrittenStringsReadBack) {
  const std::string texts[] = {
      "",
      "plain",
      std::string("\x00\x01\x1f\x7f", 4),
      "\"\\/<>&\b\f\n\r\t",
      "\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // The output must equal `jsonString` of the text in place, so both functions escape alike;
    // parsing it back must give the same bytes and −3, with "k" staying before "n" after sorting.
    const std::string written = writeJsonObject({{"k", text}, {"n", std::int64_t{-3}}});
    EXPECT_EQ(written, "{\"k\":" + jsonString(text) + ",\"n\":-3}");
    auto parsed = parseJson(written);
    ASSERT_TRUE(parsed) << parsed.error().message;
    ASSERT_EQ(parsed->members.size(), 2u);
    EXPECT_EQ(parsed->members[0].first, "k");
    EXPECT_EQ(parsed->members[0].second.text, text);
    std::int64_t n = 0;
    EXPECT_TRUE(decodeInt64(parsed->members[1].second, n));
    EXPECT_EQ(n, -3);
  }
}

}  // namespace
}  // namespace bootstrap
