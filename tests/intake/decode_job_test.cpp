/*
 * Checks decodeJob, which turns JSON text into a job with ID, App, Data and Parent. One table
 * gives inputs that must decode, with every field expected. The other gives inputs that must be
 * refused, and only the failure is asserted, not its message.
 */
#include <gtest/gtest.h>

#include "intake/preflight.h"

namespace bootstrap {
namespace {

TEST(DecodeJob, FollowsTheReadingRules) {
  struct row {
    const char* name;
    const char* json;
    job expected;
  };
  // Member names match in any case, and a member seen again is decoded again, so "parent":2 then
  // "PARENT":3 leaves Parent at 3. Null, as the whole document or as a member, leaves fields at
  // their defaults.
  const row rows[] = {
      {"all fields", R"({"id":"x","app":"/A","data":"/D","parent":42})", {"x", "/A", "/D", 42}},
      {"null document", "null", {}},
      {"null members leave fields empty", R"({"id":null,"parent":null})", {}},
      {"case-folded names",
       R"({"ID":"x","App":"/A","DATA":"/D","Parent":7})",
       {"x", "/A", "/D", 7}},
      {"repeated member decoded again",
       R"({"id":"a","id":"b","parent":2,"PARENT":3})",
       {"b", "", "", 3}},
      {"unknown members skipped", R"({"x":{"y":[1,2,{"z":null}]},"app":"/A"})", {"", "/A", "", 0}},
      {"white space around", " \n\t{\"parent\":-5}\r\n ", {"", "", "", -5}},
      {"invalid utf-8 read as replacement", "{\"app\":\"/A\xff\"}", {"", "/A\xef\xbf\xbd", "", 0}},
      {"largest parent", R"({"parent":9223372036854775807})", {"", "", "", INT64_MAX}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto decoded = decodeJob(r.json);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->ID, r.expected.ID);
    EXPECT_EQ(decoded->App, r.expected.App);
    EXPECT_EQ(decoded->Data, r.expected.Data);
    EXPECT_EQ(decoded->Parent, r.expected.Parent);
  }
}

TEST(DecodeJob, RefusesWhatDoesNotDecode) {
  // Refused: empty or blank text, a top-level array, string or number, anything after the object,
  // a parent given as a string, as a fraction or exponent even when whole, or one past the largest
  // int64, a number for id, an array for app, and a trailing comma.
  const char* rows[] = {
      "",
      "   ",
      "[]",
      "\"job\"",
      "42",
      R"({"id":"x"} {})",
      R"({"id":"x"}x)",
      R"({"parent":"42"})",
      R"({"parent":4.0})",
      R"({"parent":1e3})",
      R"({"parent":9223372036854775808})",
      R"({"id":5})",
      R"({"app":["/A"]})",
      R"({"id":"x",})",
  };
  for (const char* json : rows) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(decodeJob(json));
  }
}

}  // namespace
}  // namespace bootstrap
