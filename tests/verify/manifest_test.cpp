#include "verify/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bootstrap {
namespace {

// One line per record, so that a difference shows in the failure message.
std::string shown(const std::vector<artifact>& list) {
  std::string text;
  for (const artifact& a : list)
    text += "{" + a.Arch + "|" + a.File + "|" + std::to_string(a.Bytes) + "|" + a.SHA + "}\n";
  return text;
}

TEST(DecodeManifestTest, DecodesWithTheReadingRules) {
  struct row {
    const char* name;
    std::string text;
    std::string version;
    std::vector<artifact> artifacts;
  };
  const row rows[] = {
      {"all members",
       R"({"version":"1.2.3","artifacts":[{"arch":"x64","file":"f.dmg","bytes":1000000,)"
       R"("sha256":"ab"},{"arch":"arm64","file":"g","bytes":-5,"sha256":""}]})",
       "1.2.3",
       {{"x64", "f.dmg", 1000000, "ab"}, {"arm64", "g", -5, ""}}},
      {"names in another letter case",
       R"({"VERSION":"1.0.0","Artifacts":[{"ARCH":"x64","Sha256":"c"}]})",
       "1.0.0",
       {{"x64", "", 0, "c"}}},
      {"unknown members skipped",
       R"({"x":[1,{"y":null}],"version":"2.0.0","notes":"n"})",
       "2.0.0",
       {}},
      {"missing members stay empty", R"({"artifacts":[{}]})", "", {{"", "", 0, ""}}},
      {"null members leave fields empty",
       R"({"version":null,"artifacts":[{"arch":null,"bytes":null}]})",
       "",
       {{"", "", 0, ""}}},
      {"null manifest", "null", "", {}},
      {"white space around", " \n\t{\"version\":\"1.0.0\"}\r\n ", "1.0.0", {}},
      {"bytes at the 64-bit limits",
       R"({"artifacts":[{"bytes":9223372036854775807},{"bytes":-9223372036854775808}]})",
       "",
       {{"", "", INT64_MAX, ""}, {"", "", INT64_MIN, ""}}},
      {"repeated version", R"({"version":"1.0.0","version":"2.0.0"})", "2.0.0", {}},
      {"repeated version, then null", R"({"version":"1.0.0","version":null})", "1.0.0", {}},
      {"repeated artifacts decode over the records",
       R"({"artifacts":[{"arch":"a","file":"f","bytes":1},{"arch":"b"},{"arch":"c"}],)"
       R"("artifacts":[{"bytes":2},null]})",
       "",
       {{"a", "f", 2, ""}, {"b", "", 0, ""}}},
      {"repeated artifacts grow the list",
       R"({"artifacts":[{"arch":"a"}],"artifacts":[{"file":"f"},{"file":"g"}]})",
       "",
       {{"a", "f", 0, ""}, {"", "g", 0, ""}}},
      {"artifacts null empties the list",
       R"({"artifacts":[{"arch":"a"}],"artifacts":null})",
       "",
       {}},
      {"repeated member inside an artifact",
       R"({"artifacts":[{"arch":"a","arch":"b"}]})",
       "",
       {{"b", "", 0, ""}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto decoded = decodeManifest(r.text);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->Version, r.version);
    EXPECT_EQ(shown(decoded->Artifacts), shown(r.artifacts));
  }
}

TEST(DecodeManifestTest, RefusesWhatIsNotAManifest) {
  struct row {
    const char* name;
    std::string text;
  };
  const row rows[] = {
      {"empty", ""},
      {"malformed", R"({"version":"1.0.0")"},
      {"text after the object", R"({"version":"1.0.0"} x)"},
      {"two objects", R"({} {})"},
      {"top-level array", R"([{"version":"1.0.0"}])"},
      {"top-level string", R"("1.0.0")"},
      {"version a number", R"({"version":1})"},
      {"artifacts an object", R"({"artifacts":{"arch":"x64"}})"},
      {"artifact a string", R"({"artifacts":["x64"]})"},
      {"arch a number", R"({"artifacts":[{"arch":64}]})"},
      {"bytes a string", R"({"artifacts":[{"bytes":"1000000"}]})"},
      {"bytes a fraction", R"({"artifacts":[{"bytes":1000000.5}]})"},
      {"bytes with an exponent", R"({"artifacts":[{"bytes":1e6}]})"},
      {"bytes beyond 64 bits", R"({"artifacts":[{"bytes":9223372036854775808}]})"},
      {"bytes below 64 bits", R"({"artifacts":[{"bytes":-9223372036854775809}]})"},
      {"sha256 an array", R"({"artifacts":[{"sha256":["ab"]}]})"},
      {"wrong type in a later repeat", R"({"version":"1.0.0","version":true})"},
      {"malformed unknown member", R"({"x":[1,}]})"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(decodeManifest(r.text));
  }
}

}  // namespace
}  // namespace bootstrap
