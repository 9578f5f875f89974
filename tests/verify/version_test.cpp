/*
 * Table-driven tests expect validVersion to accept only three dot-separated decimal components of
 * one to six digits without leading zeros, and expect newer to compare two such strings component
 * by component as numbers.
 */
#include "verify/version.h"

#include <gtest/gtest.h>

#include <string>

namespace bootstrap {
namespace {

TEST(ValidVersionTest, MatchesOnlyThreePlainComponents) {
  struct row {
    const char* name;
    std::string version;
    bool valid;
  };
  // Boundary rows: six digits pass and seven fail, a lone 0 passes but 02 and 00 fail, and the
  // explicit length 6 keeps the trailing NUL in its string.
  const row rows[] = {
      {"zeros", "0.0.0", true},
      {"ordinary", "1.2.3", true},
      {"six digits everywhere", "999999.999999.999999", true},
      {"largest major", "999999.0.0", true},
      {"seven digits", "1000000.0.0", false},
      {"seven digits last", "0.0.1000000", false},
      {"leading zero", "1.02.0", false},
      {"double zero", "00.1.1", false},
      {"two components", "1.2", false},
      {"four components", "1.2.3.4", false},
      {"empty component", "1..3", false},
      {"trailing dot", "1.2.3.", false},
      {"trailing newline", "1.2.3\n", false},
      {"leading v", "v1.2.3", false},
      {"suffix", "1.2.3-beta", false},
      {"space", " 1.2.3", false},
      {"embedded NUL", std::string("1.2.3\0", 6), false},
      {"other digits", "1.2.\xd9\xa3", false},
      {"sign", "+1.2.3", false},
      {"empty", "", false},
  };
  for (const row& r : rows) {
    // Labels a failure with the row name, since every row shares the one EXPECT_EQ below.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(validVersion(r.version), r.valid);
  }
}

TEST(NewerTest, ComparesComponentsNumerically) {
  struct row {
    const char* name;
    const char* candidate;
    const char* installed;
    bool newer;
  };
  // 1.10.0 over 1.9.9 shows the comparison is numeric, since text order would rank them the other
  // way; an invalid string on either side gives false.
  const row rows[] = {
      {"numeric minor", "1.10.0", "1.9.9", true},
      {"numeric minor, reversed", "1.9.9", "1.10.0", false},
      {"equal", "1.2.3", "1.2.3", false},
      {"patch", "1.2.4", "1.2.3", true},
      {"major outweighs the rest", "2.0.0", "1.999999.999999", true},
      {"older major", "1.999999.999999", "2.0.0", false},
      {"largest over smallest", "999999.999999.999999", "0.0.0", true},
      {"candidate invalid", "1.02.0", "1.0.0", false},
      {"candidate seven digits", "1000000.0.0", "1.0.0", false},
      {"installed invalid", "2.0.0", "1.2", false},
      {"installed with newline", "2.0.0", "1.0.0\n", false},
      {"both invalid", "2", "1", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(newer(r.candidate, r.installed), r.newer);
  }
}

}  // namespace
}  // namespace bootstrap
