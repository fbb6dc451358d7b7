// The YAML layer: what the node tree keeps and how scalars resolve under the core schema.
#include <string>

#include <gtest/gtest.h>

#include "config/yaml.hpp"
#include "util/debug_quote.hpp"

namespace velk::config::yaml {
namespace {

// Parses one document and checks what each node records: scalar style, tag, anchor, the zero-based
// line and column where it starts, and a dotted path with bracketed indexes.
TEST(Yaml, TreeKeepsStyleTagAnchorPositionAndPath) {
  auto doc = parse_document(
      "a:\n  b: [x, 'y', \"z\", !t w]\n  c: &anchor\n    d: ~\n    e:\nf: *anchor\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  const Node& b = *doc->find("a")->find("b");
  ASSERT_TRUE(b.is_sequence());
  EXPECT_EQ(b.path(), "a.b");
  EXPECT_EQ(b.items[0].style, ScalarStyle::Plain);
  EXPECT_EQ(b.items[1].style, ScalarStyle::SingleQuoted);
  EXPECT_EQ(b.items[2].style, ScalarStyle::DoubleQuoted);
  EXPECT_EQ(b.items[3].tag, "!t");
  EXPECT_EQ(b.items[3].tag_name(), "t");
  EXPECT_TRUE(b.items[3].has_custom_tag());
  EXPECT_EQ(b.items[2].path(), "a.b[2]");
  // Marks are zero-based: the "z" item is on the second line, and its opening quote is at column
  // 14.
  EXPECT_EQ(b.items[2].mark.line, 1u);
  EXPECT_EQ(b.items[2].mark.column, 14u);

  const Node& c = *doc->find("a")->find("c");
  EXPECT_EQ(c.anchor, "anchor");
  // "~" is null but not empty, while a key with nothing after it is both null and empty.
  EXPECT_TRUE(c.find("d")->is_null());
  EXPECT_FALSE(c.find("d")->is_empty_value());
  EXPECT_TRUE(c.find("e")->is_empty_value());
  EXPECT_TRUE(c.find("e")->is_null());

  // An alias is a copy of its anchored node, with the path of the place it stands in.
  const Node& f = *doc->find("f");
  EXPECT_TRUE(f.is_mapping());
  EXPECT_EQ(f.path(), "f");
  EXPECT_EQ(f.find("d")->path(), "f.d");
  EXPECT_EQ(f.find("d")->mark.line, 3u);
}

// Each scalar is parsed as the value of v and resolved under the core schema. Null, true and false
// have three spellings each; yes, on and y stay strings. Integers accept a sign, 0x, 0o and 0b
// prefixes and the full unsigned 64-bit range, while a leading zero makes a string. Special floats
// need a leading dot, and an overflowing float or an underscore gives a string. Quotes and !!str
// force a string, !!int resolves a quoted number, and a custom tag leaves resolution unchanged.
TEST(Yaml, CoreSchemaResolution) {
  struct Case {
    const char* text;
    ScalarKind kind;
    std::string described;
  };
  const Case cases[] = {
      {"~", ScalarKind::Null, "unit value"},
      {"null", ScalarKind::Null, "unit value"},
      {"Null", ScalarKind::Null, "unit value"},
      {"NULL", ScalarKind::Null, "unit value"},
      {"nULL", ScalarKind::String, "string \"nULL\""},
      {"true", ScalarKind::Bool, "boolean `true`"},
      {"True", ScalarKind::Bool, "boolean `true`"},
      {"FALSE", ScalarKind::Bool, "boolean `false`"},
      {"yes", ScalarKind::String, "string \"yes\""},
      {"on", ScalarKind::String, "string \"on\""},
      {"y", ScalarKind::String, "string \"y\""},
      {"42", ScalarKind::Int, "integer `42`"},
      {"+42", ScalarKind::Int, "integer `42`"},
      {"-42", ScalarKind::Int, "integer `-42`"},
      {"0x2A", ScalarKind::Int, "integer `42`"},
      {"0o52", ScalarKind::Int, "integer `42`"},
      {"0b101010", ScalarKind::Int, "integer `42`"},
      {"0", ScalarKind::Int, "integer `0`"},
      {"012", ScalarKind::String, "string \"012\""},
      {"-9223372036854775808", ScalarKind::Int, "integer `-9223372036854775808`"},
      {"18446744073709551615", ScalarKind::Int, "integer `18446744073709551615`"},
      {"1.0", ScalarKind::Float, "floating point `1.0`"},
      {"2.", ScalarKind::Float, "floating point `2.0`"},
      {".5", ScalarKind::Float, "floating point `0.5`"},
      {"1e3", ScalarKind::Float, "floating point `1000.0`"},
      {"-1.5", ScalarKind::Float, "floating point `-1.5`"},
      {".inf", ScalarKind::Float, "floating point `inf`"},
      {"-.Inf", ScalarKind::Float, "floating point `-inf`"},
      {".NaN", ScalarKind::Float, "floating point `NaN`"},
      {"inf", ScalarKind::String, "string \"inf\""},
      {"1e400", ScalarKind::String, "string \"1e400\""},
      {"1_000", ScalarKind::String, "string \"1_000\""},
      {"0.0.0.0", ScalarKind::String, "string \"0.0.0.0\""},
      {"'42'", ScalarKind::String, "string \"42\""},
      {"\"true\"", ScalarKind::String, "string \"true\""},
      {"!!str 42", ScalarKind::String, "string \"42\""},
      {"!!int '42'", ScalarKind::Int, "integer `42`"},
      {"!custom 42", ScalarKind::Int, "integer `42`"},
  };
  for (const auto& c : cases) {
    auto doc = parse_document(std::string("v: ") + c.text + "\n");
    ASSERT_TRUE(doc.has_value()) << c.text;
    const Node& v = *doc->find("v");
    // resolve() gives the kind, and describe() gives the wording used in messages: floats always
    // show a fractional part and strings are debug-quoted.
    EXPECT_EQ(v.resolve().kind, c.kind) << c.text;
    EXPECT_EQ(describe(v), c.described) << c.text;
  }
}

TEST(Yaml, DocumentRules) {
  // Empty and comment-only inputs are errors, but an explicit "---" yields an empty value. A
  // document-end marker is accepted, while a second document is refused.
  EXPECT_EQ(parse_document("").error().message, "EOF while parsing a value");
  EXPECT_EQ(parse_document("# only a comment\n").error().message, "EOF while parsing a value");
  EXPECT_TRUE(parse_document("---\n")->is_empty_value());
  EXPECT_TRUE(parse_document("a: 1\n...\n").has_value());
  EXPECT_EQ(parse_document("a: 1\n---\nb: 2\n").error().message,
            "deserializing from YAML containing more than one document is not supported");
  EXPECT_EQ(parse_document("a: *missing\n").error().message, "unknown anchor");
  // Repeated keys are kept in the tree; the readers decide what a repeat means.
  auto dup = parse_document("a: 1\na: 2\n");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->entries.size(), 2u);
}

TEST(Yaml, NestingAndAliasCopiesAreBounded) {
  // Flow sequences nested `levels` deep: the outermost collection is level 1.
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']') + "\n";
  };
  // max_depth levels are accepted and one more is refused, which pins the limit exactly.
  EXPECT_TRUE(parse_document(nested(max_depth)).has_value());
  EXPECT_EQ(parse_document(nested(max_depth + 1)).error().message, "recursion limit exceeded");

  // Each alias level doubles the copies: a few lines ask for more than a billion nodes.
  std::string laughs = "a0: &a0 [x, x]\n";
  // This builds 31 anchors, each a sequence that aliases the previous one twice. Expanding a30
  // would take 2^31 copies of x, and the parser refuses instead of building them.
  for (int i = 1; i <= 30; ++i)
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" +
              std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]\n";
  EXPECT_EQ(parse_document(laughs).error().message, "repetition limit exceeded");
}

TEST(Yaml, QuotingOfFoundText) {
  EXPECT_EQ(util::debug_quoted("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  // float_text keeps ".0" on whole values and prints 0.1 in its shortest form.
  EXPECT_EQ(float_text(2.0), "2.0");
  EXPECT_EQ(float_text(8080.0), "8080.0");
  EXPECT_EQ(float_text(0.1), "0.1");
}

}  // namespace
}  // namespace velk::config::yaml
