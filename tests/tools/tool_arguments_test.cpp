// The one reader of tool-call arguments, the text map built from them and the placeholder
// substitution of command templates.
#include "tools/tool_arguments.hpp"

#include <gtest/gtest.h>

namespace velk::tools {
namespace {

// parse never throws. It keeps the text exactly as given and records any error alongside it.
TEST(ToolArguments, ParsesOneStrictValue) {
  struct Case {
    const char* text;
    const char* error;  // "" when the text parses
  };
  // Surrounding whitespace is allowed, and any JSON value parses, not only objects. Empty text
  // fails at column 0. Duplicate keys are refused at any depth, inside nested objects and inside
  // arrays alike.
  const Case cases[] = {
      {R"({"path":"a"})", ""},
      {" \t\n{\"path\":\"a\"}\r\n", ""},
      {"[1,2]", ""},
      {"\"just text\"", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"plain words", "expected value at line 1 column 1"},
      {R"({"path":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18"},
      {R"({"a":{"k":1,"k":2}})", "duplicate field `k` at line 1 column 15"},
      {R"([{"k":1},{"k":2,"k":3}])", "duplicate field `k` at line 1 column 19"},
      {"{\"path\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto arguments = ToolArguments::parse(c.text);
    EXPECT_EQ(arguments.text(), c.text);
    EXPECT_EQ(arguments.error() ? arguments.error()->text() : "", c.error);
  }
}

// string_member answers only for JSON strings. unsigned_member answers only for integer literals
// from 0 to 18446744073709551615, so 5.0, 5e0, -5, -0 and 2^64 all read as missing.
TEST(ToolArguments, MembersOfTheWrongTypeAreMissing) {
  auto arguments =
      ToolArguments::parse(R"({"s":"x","n":5,"neg":-5,"f":5.0,"e":5e0,"big":18446744073709551615,)"
                           R"("over":18446744073709551616,"z":-0,"str":"5","nul":null})");
  struct Case {
    const char* name;
    std::optional<std::string_view> text;
    std::optional<std::uint64_t> number;
  };
  const Case cases[] = {
      {"s", "x", std::nullopt},
      {"n", std::nullopt, 5},
      {"neg", std::nullopt, std::nullopt},
      {"f", std::nullopt, std::nullopt},
      {"e", std::nullopt, std::nullopt},
      {"big", std::nullopt, UINT64_MAX},
      {"over", std::nullopt, std::nullopt},
      {"z", std::nullopt, std::nullopt},
      {"str", "5", std::nullopt},
      {"nul", std::nullopt, std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(arguments.string_member(c.name), c.text);
    EXPECT_EQ(arguments.unsigned_member(c.name), c.number);
  }
  // Not an object: no members at all.
  for (const char* text : {R"(["s"])", R"("s")", "nope", R"({"s":"x","s":"y"})"})
    EXPECT_EQ(ToolArguments::parse(text).string_member("s"), std::nullopt) << text;
}

// Strings come out unquoted and unescaped. Every other value comes out as compact JSON: object
// keys in sorted order and no spaces, as "o" shows.
TEST(ToolArguments, TextMapGivesStringsAsTheyAreAndTheRestAsCompactJson) {
  auto map = args_text_map(ToolArguments::parse(
      R"({"s":"a \"q\"","n":42,"f":1.5,"b":true,"z":null,"o":{"y":1,"x":[1, "2"]},"l":[]})"));
  const std::map<std::string, std::string> expected = {
      {"s", "a \"q\""}, {"n", "42"},   {"f", "1.5"},
      {"b", "true"},    {"z", "null"}, {"o", R"({"x":[1,"2"],"y":1})"},
      {"l", "[]"}};
  EXPECT_EQ(map, expected);
  // Anything other than a successfully parsed object gives an empty map.
  for (const char* text : {"[1]", "\"s\"", "not json", R"({"a":1,"a":2})"})
    EXPECT_TRUE(args_text_map(ToolArguments::parse(text)).empty()) << text;
}

// A placeholder is replaced only when its exact, case-sensitive key is in the map; any other text
// stays as written. Inserted values are not scanned again, so "${args.b}" becomes the literal
// "${args.a}". In "${args.${args.a}}" only the inner placeholder is replaced, giving "${args.1}".
TEST(ToolArguments, SubstitutesKnownPlaceholdersInOnePass) {
  const std::map<std::string, std::string> values = {
      {"a", "1"}, {"b", "${args.a}"}, {"empty", ""}, {"x y", "sp"}};
  struct Case {
    const char* template_text;
    const char* expected;
  };
  const Case cases[] = {
      {"echo ${args.a}", "echo 1"},
      {"${args.a}${args.a}-${args.a}", "11-1"},
      {"keep ${args.missing} and ${args.a}", "keep ${args.missing} and 1"},
      {"inserted text is not rescanned: ${args.b}", "inserted text is not rescanned: ${args.a}"},
      {"[${args.empty}]", "[]"},
      {"${args.x y}", "sp"},
      {"${args.a", "${args.a"},
      {"$${args.a}}", "$1}"},
      {"${args.${args.a}}", "${args.1}"},
      {"${ARGS.a} ${args.A}", "${ARGS.a} ${args.A}"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(substitute_args(c.template_text, values), c.expected);
}

}  // namespace
}  // namespace velk::tools
