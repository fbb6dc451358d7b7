/*
 * Tests JsonReader, a pull reader over JSON text, by consuming values three ways: copying them
 * event by event into a JsonWriter, capturing them as a tree and copying that through a second
 * reader built from the tree, and skipping them. Each way ends with finish, which refuses anything
 * but whitespace after the value. Error texts are compared whole, with line and column. An error
 * raised while reading a captured tree has no position until fix_position gives it the outer
 * reader's. Further tests cover number classes, typed reads, the nesting limit, lossy UTF-8,
 * table-driven records through read_json_object and the nlohmann conversions.
 */
#include "jsonio/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "jsonio/json_convert.hpp"

namespace velk::jsonio {
namespace {

// Reads the whole text as one value and writes it back compactly (or the error text).
std::string walk(std::string_view text, JsonReaderOptions options = {}) {
  JsonReader reader(text, options);
  std::string out;
  JsonWriter writer(out);
  // copy_json_value reads exactly one value, so text after it is left for finish to report; "1 2"
  // gives "trailing characters".
  if (auto r = copy_json_value(reader, writer); !r) return "error: " + r.error().text();
  if (auto f = reader.finish(); !f) return "error: " + f.error().text();
  return out;
}

// The same through a captured tree.
std::string walk_captured(std::string_view text) {
  JsonReader reader(text);
  // The whole value is read from the text into a tree first, and the replay reader then reads the
  // tree as it would read text. Malformed text therefore fails at capture, before anything is
  // written.
  auto tree = reader.capture_value();
  if (!tree) return "error: " + tree.error().text();
  if (auto f = reader.finish(); !f) return "error: " + f.error().text();
  JsonReader replay(*tree);
  std::string out;
  JsonWriter writer(out);
  if (auto r = copy_json_value(replay, writer); !r) return "error: " + r.error().text();
  return out;
}

// Returns "ok" only when skip_value and finish both succeed; otherwise it returns the first
// error's text.
std::string skipped(std::string_view text) {
  JsonReader reader(text);
  if (auto r = reader.skip_value(); !r) return "error: " + r.error().text();
  if (auto f = reader.finish(); !f) return "error: " + f.error().text();
  return "ok";
}

TEST(JsonReader, WellFormedTextsReadBackInEveryMode) {
  struct Case {
    std::string_view text, compact;
  } cases[] = {
      {" {\"a\" : [1, -2, 3.5, true, false, null], \"b\":{}} ",
       R"({"a":[1,-2,3.5,true,false,null],"b":{}})"},
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")",
       "\"\\\"\\\\/\\b\\f\\n\\r\\tA\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\"h\xC3\xA9llo \xE2\x82\xAC\"", "\"h\xC3\xA9llo \xE2\x82\xAC\""},
      {R"({"k":1,"k":2})", R"({"k":1,"k":2})"},
      {"[[],[[]],{}]", "[[],[[]],{}]"},
      {"\t\r\n 0 \n", "0"},
      {"-0", "-0.0"},
      {"1E2", "100.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk(c.text), c.compact) << c.text;
    EXPECT_EQ(walk_captured(c.text), c.compact) << c.text;
    EXPECT_EQ(skipped(c.text), "ok") << c.text;
  }
}

TEST(JsonReader, MalformedTextsFailWithPosition) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"@", "expected value at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\n  \"a\": 1\n  \"b\": 2}", "expected `,` or `}` at line 3 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk(c.text), "error: " + std::string(c.error)) << c.text;
    // Skipping and capturing refuse the same texts.
    EXPECT_NE(skipped(c.text), "ok") << c.text;
    // A captured read is only required to fail; its message is not compared.
    EXPECT_EQ(walk_captured(c.text).rfind("error: ", 0), 0u) << c.text;
  }
}

// Underflow keeps the sign. "0.0000e999" is zero times a huge power, so it is neither out of range
// like "1e400" nor an error.
TEST(JsonReader, TinyFloatsUnderflowToZero) {
  EXPECT_EQ(walk("1e-400"), "0.0");
  EXPECT_EQ(walk("-1e-400"), "-0.0");
  EXPECT_EQ(walk("0.0000e999"), "0.0");
}

// With lossy_utf8, "\xFF" and the cut-short "\xE2\x82" each become one U+FFFD, while "\xC0\xAF"
// gives two, one per byte.
TEST(JsonReader, LossyModeReplacesIllFormedBytes) {
  EXPECT_EQ(walk("\"a\xFF"
                 "b\xE2\x82\"",
                 {.lossy_utf8 = true}),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
  EXPECT_EQ(walk("[\"\xC0\xAF\\n\"]", {.lossy_utf8 = true}), "[\"\xEF\xBF\xBD\xEF\xBF\xBD\\n\"]");
  // Skipping uses the same mode, so a byte that strict reading refuses as an invalid code point is
  // accepted here.
  JsonReader reader("{\"x\":\"\xFF\"}", {.lossy_utf8 = true});
  EXPECT_TRUE(reader.skip_value());
}

TEST(JsonReader, NumberClasses) {
  using C = JsonNumber::Class;
  // Integers with no fraction or exponent are u64 when not negative and i64 when negative. Beyond
  // those ranges, and for "-0", whose sign no integer can keep, the class is f64.
  struct Case {
    std::string_view text;
    C cls;
    double value;
  } cases[] = {
      {"0", C::u64, 0},
      {"18446744073709551615", C::u64, 18446744073709551615.0},
      {"18446744073709551616", C::f64, 18446744073709551616.0},
      {"-1", C::i64, -1},
      {"-9223372036854775808", C::i64, -9223372036854775808.0},
      {"-9223372036854775809", C::f64, -9223372036854775809.0},
      {"-0", C::f64, -0.0},
      {"-0.0", C::f64, -0.0},
      {"1.0", C::f64, 1.0},
      {"1e3", C::f64, 1000.0},
      {"2.5E-3", C::f64, 0.0025},
  };
  for (const auto& c : cases) {
    JsonReader reader(c.text);
    auto n = reader.read_number();
    ASSERT_TRUE(n) << c.text << ": " << n.error().text();
    EXPECT_EQ(n->cls, c.cls) << c.text;
    // Only the member named by cls holds the value.
    double got = n->cls == C::u64   ? static_cast<double>(n->u)
                 : n->cls == C::i64 ? static_cast<double>(n->i)
                                    : n->f;
    EXPECT_EQ(got, c.value) << c.text;
    // EXPECT_EQ counts -0.0 as equal to 0.0, so the sign is compared separately.
    EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << c.text;
  }
  // The ends of the ranges convert exactly through the typed reads, which a pass through double
  // could not do for UINT64_MAX.
  JsonReader max("18446744073709551615");
  EXPECT_EQ(max.read_u64().value(), UINT64_MAX);
  JsonReader min("-9223372036854775808");
  EXPECT_EQ(min.read_i64().value(), INT64_MIN);
}

TEST(JsonReader, TypedReadsDescribeWhatTheyFound) {
  enum Read { u64, u32, u16, i64, str, boolean };
  // An integer outside the target type is an invalid value. A float, even a whole one like 200.0
  // or 1e3, is an invalid type, shown in shortest form with a fraction. Scalars are reported after
  // being read, but containers are reported at the column before their opening bracket: " [1]"
  // gives column 1 and "{}" gives column 0.
  struct Case {
    Read read;
    std::string_view text, error;
  } cases[] = {
      {u64, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {u64, "1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {u64, "1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
      {u64, "-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {u64, "18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
      {u64, "\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 3"},
      {u64, "null", "invalid type: unit value, expected u64 at line 1 column 4"},
      {u64, " [1]", "invalid type: sequence, expected u64 at line 1 column 1"},
      {u64, "{}", "invalid type: map, expected u64 at line 1 column 0"},
      {u32, "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {u16, "65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {u16, "200.0", "invalid type: floating point `200.0`, expected u16 at line 1 column 5"},
      {i64, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {i64, "1.5", "invalid type: floating point `1.5`, expected i64 at line 1 column 3"},
      {str, "5", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {str, "true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {boolean, "\"true\"", "invalid type: string \"true\", expected a boolean at line 1 column 6"},
      {boolean, "0", "invalid type: integer `0`, expected a boolean at line 1 column 1"},
      {str, "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    JsonReader reader(c.text);
    std::string got;
    switch (c.read) {
      case u64:
        got = reader.read_u64().error().text();
        break;
      case u32:
        got = reader.read_u32().error().text();
        break;
      case u16:
        got = reader.read_u16().error().text();
        break;
      case i64:
        got = reader.read_i64().error().text();
        break;
      case str:
        got = reader.read_string().error().text();
        break;
      case boolean:
        got = reader.read_bool().error().text();
        break;
    }
    EXPECT_EQ(got, c.error) << c.text;
  }
  JsonReader quoted(R"("a\"b\n\t\u0001\u007f\\")");
  EXPECT_EQ(quoted.invalid_type("u64").message,
            R"(invalid type: string "a\"b\n\t\u{1}\u{7f}\\", expected u64)");
}

// nested(2, "x") is "[[x]]".
std::string nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonReader, NestingLimitHoldsInEveryMode) {
  // The limit allows 127 open levels. nested(128) fails at column 128, its 128th bracket, and
  // deeper input fails at that same column before reading further.
  EXPECT_EQ(walk(nested(127)), nested(127));
  EXPECT_EQ(walk_captured(nested(127)), nested(127));
  EXPECT_EQ(skipped(nested(127)), "ok");
  const std::string limit = "error: recursion limit exceeded at line 1 column 128";
  EXPECT_EQ(walk(nested(128)), limit);
  EXPECT_EQ(walk(nested(200)), limit);
  EXPECT_EQ(walk_captured(nested(200)), limit);
  EXPECT_EQ(skipped(nested(200)), limit);
  // Objects count too, and a skipped member counts from the level where it stands.
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_EQ(walk(objects).rfind("error: recursion limit exceeded", 0), 0u);
  EXPECT_EQ(skipped(objects).rfind("error: recursion limit exceeded", 0), 0u);
  // The object takes one level and the member value starts at column 9. Its 127th bracket, at
  // column 135, therefore opens the 128th level: skip_value counts from where it stands, not from
  // zero.
  std::string member = "{\"skip\":" + nested(200) + "}";
  JsonReader reader(member);
  ASSERT_TRUE(reader.begin_object("a record"));
  ASSERT_EQ(reader.next_member().value(), "skip");
  EXPECT_EQ(reader.skip_value().error().text(), "recursion limit exceeded at line 1 column 135");
}

// A small record read through the field table, from the text and from a captured tree.
struct Sample {
  std::string name;
  std::uint64_t count = 0;
  std::optional<std::string> note;
  // Stays 0,0 unless a range member is read.
  std::pair<std::uint64_t, std::uint64_t> range{};
};

// The order here gives the field indexes that the callback's switch uses. false marks note and
// range as optional, while name, which has no flag, is reported missing when absent.
constexpr JsonFieldSpec kSampleFields[] = {{"name"}, {"count"}, {"note", false}, {"range", false}};

JsonResult<Sample> read_sample(JsonReader& r) {
  Sample s;
  auto seen = read_json_object(
      r, "struct Sample", kSampleFields,
      [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
        switch (field) {
          case 0: {
            auto v = in.read_string();
            if (!v) return std::unexpected(v.error());
            s.name = *v;
            return {};
          }
          case 1: {
            auto v = in.read_u64();
            if (!v) return std::unexpected(v.error());
            s.count = *v;
            return {};
          }
          case 2: {
            // skip_null consumes a null and yields true. For any other value it yields false and
            // leaves the value to be read, so a null note leaves note empty.
            auto null = in.skip_null();
            if (!null) return std::unexpected(null.error());
            if (*null) return {};
            auto v = in.read_string();
            if (!v) return std::unexpected(v.error());
            s.note = std::string(*v);
            return {};
          }
          default: {
            // The expected text names the shape in errors such as "invalid length 1, expected a
            // tuple of size 2".
            if (auto b = in.begin_array("a tuple of size 2"); !b) return b;
            std::uint64_t values[2];
            for (std::size_t i = 0; i < 2; ++i) {
              auto more = in.next_element();
              if (!more) return std::unexpected(more.error());
              // next_element yields false at the closing bracket; for [3] that happens at i == 1,
              // which becomes "invalid length 1".
              if (!*more)
                return std::unexpected(in.error(json_invalid_length(i, "a tuple of size 2")));
              auto v = in.read_u64();
              if (!v) return std::unexpected(v.error());
              values[i] = *v;
            }
            // For [3,9,12] a third element remains. Reading from text, end_array reports "trailing
            // characters"; reading from a tree, it reports "invalid length 3, expected 2 elements
            // in sequence".
            if (auto e = in.end_array(); !e) return e;
            s.range = {values[0], values[1]};
            return {};
          }
        }
      });
  if (!seen) return std::unexpected(seen.error());
  return s;
}

// Reads from the text and returns the record as name/count/note/range, with - for no note, or else
// the error text.
std::string read_direct(std::string_view text) {
  JsonReader reader(text);
  auto s = read_sample(reader);
  if (!s) return s.error().text();
  if (auto f = reader.finish(); !f) return f.error().text();
  return s->name + "/" + std::to_string(s->count) + "/" + s->note.value_or("-") + "/" +
         std::to_string(s->range.first) + "," + std::to_string(s->range.second);
}

// Errors from capture come from the text and carry its position, as in the trailing comma row.
// Errors while reading the tree carry none, since nothing fixes them here.
std::string read_buffered(std::string_view text) {
  JsonReader reader(text);
  auto tree = reader.capture_value();
  if (!tree) return tree.error().text();
  JsonReader replay(*tree);
  auto s = read_sample(replay);
  if (!s) return s.error().text();
  return s->name + "/" + std::to_string(s->count) + "/" + s->note.value_or("-") + "/" +
         std::to_string(s->range.first) + "," + std::to_string(s->range.second);
}

TEST(JsonFields, TableDrivenRecordReading) {
  struct Case {
    std::string_view text, direct, buffered;
  } cases[] = {
      {R"({"name":"a","count":1})", "a/1/-/0,0", "a/1/-/0,0"},
      {R"({"count":2,"note":null,"name":"b"})", "b/2/-/0,0", "b/2/-/0,0"},
      {R"({"x":[{"a":[1,2,{"b":null}]}],"name":"c","x":3,"count":3,"note":"n","range":[3,9]})",
       "c/3/n/3,9", "c/3/n/3,9"},
      {R"({"n\u0061me":"a","count":1})", "a/1/-/0,0", "a/1/-/0,0"},
      {R"({"Name":"a","count":1})", "missing field `name` at line 1 column 22",
       "missing field `name`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18",
       "duplicate field `name`"},
      {R"({"note":null,"note":"x"})", "duplicate field `note` at line 1 column 19",
       "duplicate field `note`"},
      {R"({"count":1})", "missing field `name` at line 1 column 11", "missing field `name`"},
      {R"({})", "missing field `name` at line 1 column 2", "missing field `name`"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9",
       "invalid type: integer `5`, expected a string"},
      {R"(["a",1])", "invalid type: sequence, expected struct Sample at line 1 column 0",
       "invalid type: sequence, expected struct Sample"},
      {R"({"name":"a","count":1,"range":[3]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 33",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"name":"a","count":1,"range":[3,9,12]})", "trailing characters at line 1 column 36",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"name":"a","count":1,"range":[3,9,]})", "trailing comma at line 1 column 36",
       "trailing comma at line 1 column 36"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_direct(c.text), c.direct) << c.text;
    EXPECT_EQ(read_buffered(c.text), c.buffered) << c.text;
  }
}

TEST(JsonFields, TreeErrorsTakeTheOuterPosition) {
  // {"data": ...} before the member that says how to read it.
  std::string_view text = R"({"data":{"count":1},"type":"x"})";
  JsonReader reader(text);
  ASSERT_TRUE(reader.begin_object("a kind"));
  ASSERT_EQ(reader.next_member().value(), "data");
  // data is captured before type, which would say how to read it, and is read afterwards.
  auto tree = reader.capture_value();
  ASSERT_TRUE(tree);
  ASSERT_EQ(reader.next_member().value(), "type");
  ASSERT_EQ(reader.read_string().value(), "x");
  JsonReader replay(*tree);
  auto s = read_sample(replay);
  ASSERT_FALSE(s);
  JsonError err = s.error();
  EXPECT_FALSE(err.has_position());
  // fix_position adds the outer reader's current position: column 30, the closing quote of "x",
  // which is the last character read.
  reader.fix_position(err);
  EXPECT_EQ(err.text(), "missing field `name` at line 1 column 30");
}

TEST(JsonReader, ClosingEarlyReportsWhatIsLeft) {
  struct Case {
    // When reading from text, the closing call meets the next character: the comma at column 7 in
    // the object, or the 2 at column 4 in the array. When reading from a tree, it knows the count
    // and reports that. With one member, both succeed and give "".
    std::string_view text, from_text, from_tree;
  } cases[] = {
      {R"({"a":1,"b":2,"c":3})", "trailing comma at line 1 column 7",
       "invalid length 3, expected 1 element in map"},
      {R"({"a":1})", "", ""},
      {R"([1,2])", "trailing characters at line 1 column 4",
       "invalid length 2, expected 1 element in sequence"},
      {R"([1])", "", ""},
  };
  for (const auto& c : cases) {
    auto close_after_one = [](JsonReader& r) -> std::string {
      // peek reports the kind of the value ahead, so the matching begin call is made.
      bool object = r.peek().value() == JsonKind::object;
      if (object) {
        (void)r.begin_object("x");
        (void)r.next_member();
      } else {
        (void)r.begin_array("x");
        (void)r.next_element();
      }
      if (auto v = r.skip_value(); !v) return v.error().text();
      auto end = object ? r.end_object() : r.end_array();
      return end ? "" : end.error().text();
    };
    JsonReader direct(c.text);
    EXPECT_EQ(close_after_one(direct), c.from_text) << c.text;
    JsonReader outer(c.text);
    auto tree = outer.capture_value();
    ASSERT_TRUE(tree);
    JsonReader replay(*tree);
    EXPECT_EQ(close_after_one(replay), c.from_tree) << c.text;
  }
}

TEST(JsonReader, SkipNullReadsOnlyNull) {
  // "nul" is not a null: skip_null reads the ident and fails at column 14, the ] after it.
  JsonReader reader(R"([null,"x",nul])");
  ASSERT_TRUE(reader.begin_array("x"));
  ASSERT_TRUE(reader.next_element().value());
  EXPECT_TRUE(reader.skip_null().value());
  ASSERT_TRUE(reader.next_element().value());
  EXPECT_FALSE(reader.skip_null().value());
  EXPECT_EQ(reader.read_string().value(), "x");
  ASSERT_TRUE(reader.next_element().value());
  EXPECT_EQ(reader.skip_null().error().text(), "expected ident at line 1 column 14");
}

TEST(JsonReader, StringViewsPointIntoTheTextWhenNothingIsEscaped) {
  std::string_view text = R"(["plain","esc\n"])";
  JsonReader reader(text);
  ASSERT_TRUE(reader.begin_array("a list"));
  ASSERT_TRUE(reader.next_element().value());
  auto plain = reader.read_string().value();
  // The unescaped string is a view into text itself, starting at offset 2, past the bracket and
  // quote. The escaped one is decoded, so only its contents are checked.
  EXPECT_EQ(plain.data(), text.data() + 2);
  ASSERT_TRUE(reader.next_element().value());
  EXPECT_EQ(reader.read_string().value(), "esc\n");
  EXPECT_FALSE(reader.next_element().value());
  EXPECT_TRUE(reader.finish());
}

TEST(JsonReader, UnreadMemberValuesAreSkipped) {
  JsonReader reader(R"({"a":[1,{"b":2}],"c":"d"})");
  ASSERT_TRUE(reader.begin_object("x"));
  // next_member skips an unread member value, nested containers included, before giving the next
  // key; nullopt marks the end of the object.
  EXPECT_EQ(reader.next_member().value(), "a");
  EXPECT_EQ(reader.next_member().value(), "c");
  EXPECT_EQ(reader.read_string().value(), "d");
  EXPECT_EQ(reader.next_member().value(), std::nullopt);
  EXPECT_TRUE(reader.finish());
}

TEST(JsonMessages, UnknownVariantListsTheNames) {
  std::string_view three[] = {"A", "B", "C"};
  // Three or more names are joined with commas, two are joined with "or", and one stands alone.
  EXPECT_EQ(json_unknown_variant("x", three), "unknown variant `x`, expected one of `A`, `B`, `C`");
  EXPECT_EQ(json_unknown_variant("x", std::span(three, 2)),
            "unknown variant `x`, expected `A` or `B`");
  EXPECT_EQ(json_unknown_variant("x", std::span(three, 1)), "unknown variant `x`, expected `A`");
}

TEST(JsonConvert, GenericValuesKeepClassesAndTakeTheLastDuplicate) {
  // parse_json_value keeps integers as integers and lets the later duplicate key win. Keys come
  // out sorted because nlohmann::json orders them.
  auto v = parse_json_value(R"({"b":[1,-1,1.5,"s",null,true],"a":{"k":1,"k":2}})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(to_json_text(*v), R"({"a":{"k":2},"b":[1,-1,1.5,"s",null,true]})");
  EXPECT_EQ(parse_json_value("[1] x").error().text(), "trailing characters at line 1 column 5");
  // to_json_text writes ill-formed UTF-8 as U+FFFD, infinity as null and -0.0 with its sign, while
  // ordered_json keeps insertion order.
  nlohmann::json odd = {
      {"bad", "a\xFF"}, {"inf", std::numeric_limits<double>::infinity()}, {"n", -0.0}};
  EXPECT_EQ(to_json_text(odd), "{\"bad\":\"a\xEF\xBF\xBD\",\"inf\":null,\"n\":-0.0}");
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(to_json_text(ordered), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace velk::jsonio
