/*
 * Checks the writing side. append_json_string quotes text, escaping what JSON requires and
 * replacing ill-formed UTF-8. append_json_f32 and append_json_f64 write the shortest text for each
 * value, or null when it is not finite. JsonWriter appends a document to a caller's string and
 * places commas and colons from the order of its calls.
 */
#include "jsonio/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velk::jsonio {
namespace {

TEST(JsonWriter, StringsAreEscapedMinimally) {
  struct Case {
    // Quote, backslash and control characters below 0x20 are escaped, using short forms where they
    // exist, while / and 0x7f pass through unchanged.
    std::string_view text, json;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      // Ill-formed UTF-8: one U+FFFD per maximal subpart.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF0\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"x\xE2\x82\xAC\xE2\x82"
       "y\n",
       "\"x\xE2\x82\xAC\xEF\xBF\xBD"
       "y\\n\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonWriter, Float32UsesTheShortestTextOfTheFloatItself) {
  struct Case {
    // 0.7f gives "0.7", the shortest text that reads back as that float, rather than the digits of
    // the nearest double. Whole values keep ".0". 1e12f stays plain while 1e13f takes an exponent,
    // just as 1.5e-5f stays plain and 1e-7f does not.
    float value;
    std::string_view text;
  } cases[] = {
      {0.7f, "0.7"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {-2.5f, "-2.5"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1e-45f, "1e-45"},
      {1.5e-5f, "0.000015"},
      {1e-7f, "1e-7"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_f32(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
}

TEST(JsonWriter, Float64UsesTheShortestText) {
  struct Case {
    // For doubles, the switch to an exponent comes between 1e15 and 1e16.
    double value;
    std::string_view text;
  } cases[] = {
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {123.456, "123.456"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_f64(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
}

TEST(JsonWriter, PlacesCommasAndColons) {
  // Output is appended after the existing "prefix:".
  std::string out = "prefix:";
  JsonWriter w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.u64(18446744073709551615u);
  w.i64(std::numeric_limits<std::int64_t>::min());
  w.begin_object();
  w.end_object();
  w.begin_object();
  w.key("b");
  w.null();
  w.end_object();
  w.end_array();
  w.key("c");
  w.boolean(true);
  w.key("d");
  // raw inserts its text as it stands, after the key's colon.
  w.raw(R"({"x":1})");
  w.key("e\n");
  w.string("");
  w.end_object();
  EXPECT_EQ(
      out,
      R"(prefix:{"a":[18446744073709551615,-9223372036854775808,{},{"b":null}],"c":true,"d":{"x":1},"e\n":""})");
}

}  // namespace
}  // namespace velk::jsonio
