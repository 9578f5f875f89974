/*
 * Tests parseOptions and asksForHelp against one fixed set of option kinds. Each table row gives
 * an argument list and either the exact error message expected or the values, lists and flag
 * expected. Before each call a row is turned into a mutable argv of pointers into its own strings.
 */
#include "tool_options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace bootstrap {
namespace {

// One option of each kind: a required single value, an optional single value, a list that may be
// absent, a list that must appear at least once, and a flag without a value.
const optionKinds kKinds = {.required = {"--data"},
                            .optional = {"--os"},
                            .repeated = {"--signature"},
                            .repeatedRequired = {"--feed"},
                            .flags = {"--preview"}};

struct parsedRow {
  const char* name;
  std::vector<std::string> arguments;
  std::string error;  // empty: parsed, with the fields below
  // The transparent std::less<> must match toolOptions' map types, since map equality in EXPECT_EQ
  // needs identical types.
  std::map<std::string, std::string, std::less<>> values = {};
  std::map<std::string, std::vector<std::string>, std::less<>> lists = {};
  bool preview = false;
};

// `arguments` is taken by value so that data() gives writable char* that stay valid for the call.
// The rows hold no program name, so every element reaches parseOptions as an argument.
Result<toolOptions> parse(const optionKinds& kinds, std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  return parseOptions(kinds, static_cast<int>(argv.size()), argv.data());
}

TEST(ToolOptions, ParsesEachKindAndRefusesWhatDoesNotFit) {
  const parsedRow rows[] = {
      {"separate values",
       {"--data", "d", "--feed", "f1", "--os", "14.1", "--feed", "f2", "--preview"},
       "",
       {{"--data", "d"}, {"--os", "14.1"}},
       {{"--feed", {"f1", "f2"}}},
       true},
      {"values after an equals sign, which may be empty or hold another",
       {"--data=a=b", "--feed=", "--signature=s"},
       "",
       {{"--data", "a=b"}},
       {{"--feed", {""}}, {"--signature", {"s"}}}},
      {"a separate value may look like an option",
       {"--data", "--feed", "--feed", "--preview"},
       "",
       {{"--data", "--feed"}},
       {{"--feed", {"--preview"}}}},
      {"unknown option", {"--data", "d", "--force"}, "unknown argument \"--force\""},
      {"unknown option with a value", {"--force=1"}, "unknown argument \"--force\""},
      {"a word that is no option", {"data=d"}, "unknown argument \"data=d\""},
      {"value missing at the end", {"--feed", "f", "--data"}, "option --data needs a value"},
      {"flag with a value", {"--preview=yes"}, "option --preview takes no value"},
      {"single option twice", {"--os", "1", "--os=2"}, "option --os given twice"},
      {"required option missing before a required list", {"--os", "1"}, "missing option --data"},
      {"required list missing", {"--data", "d", "--signature", "s"}, "missing option --feed"},
  };
  // Rows with an error check only the message. In the third row, "--data --feed" makes "--feed"
  // the value of --data, and the next "--feed" takes "--preview" as its value, so no flag is set.
  // "--feed=" gives a list holding one empty string. The last two rows show that a missing --data
  // is reported before a missing --feed.
  for (const parsedRow& r : rows) {
    SCOPED_TRACE(r.name);
    auto parsed = parse(kKinds, r.arguments);
    if (!r.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message, r.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->values, r.values);
    EXPECT_EQ(parsed->lists, r.lists);
    EXPECT_EQ(parsed->flags.contains("--preview"), r.preview);
  }
}

// Help is found even where it would be the value of another option, but "--help=1" is not a
// request for help. The argv is built as in parse.
TEST(ToolOptions, HelpIsAskedByEitherSpellingAnywhere) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool help;
  } rows[] = {
      {"none", {}, false},
      {"long, after options", {"--data", "d", "--help"}, true},
      {"short", {"-h"}, true},
      {"as the value of an option", {"--data", "--help"}, true},
      {"with a value", {"--help=1"}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> arguments = r.arguments;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    EXPECT_EQ(asksForHelp(static_cast<int>(argv.size()), argv.data()), r.help);
  }
}

}  // namespace
}  // namespace bootstrap
