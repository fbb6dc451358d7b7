/*
 * Turns template values into text, truthiness, equality and ordering, and escaped JSON output,
 * with formatting and rules that follow Python's. A Value is undefined, a loop, or JSON: the third
 * and second variant alternatives hold owned JSON and a pointer to borrowed JSON. append_text and
 * append_repr call each other: containers print as reprs, and scalars inside a repr print as text.
 * Equality and ordering are separate. json_equal treats mixed numeric kinds as equal by value, and
 * compare_json calls it to skip equal list elements before ordering the first pair that differs.
 * html_safe_json reuses the JSON writer's string and number output, then escapes HTML-sensitive
 * characters.
 */
#include "text_template/text_template_value.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "jsonio/json_writer.hpp"
#include "util/utf8.hpp"

namespace velk::text_template::detail {

// Adds code points 0x1C through 0x1F to util's white space set; strip_chars and title_text use
// this as their default separators.
bool is_python_space(char32_t cp) {
  return util::is_white_space(cp) || (cp >= 0x1C && cp <= 0x1F);
}

// The message depends on where the undefined value came from. A Hint with an empty name gets a
// generic sentence. The return after the switch covers origin values that match no case.
std::string Undefined::message() const {
  switch (origin) {
    case Origin::Variable:
      return fmt::format("'{}' is undefined", name);
    case Origin::Attribute:
      return fmt::format("'{}' has no attribute '{}'", owner, name);
    case Origin::Element:
      return fmt::format("{} has no element {}", owner, name);
    case Origin::Hint:
      return name.empty() ? std::string("value is undefined") : name;
  }
  return name;
}

// The && qualifier means the owned JSON in alternative 2 can be moved out. Alternative 1 is a
// pointer, so its target is copied. Undefined and loop values become JSON null.
json Value::into_json() && {
  switch (v.index()) {
    case 1:
      return *std::get<1>(v);
    case 2:
      return std::move(std::get<2>(v));
    default:
      return nullptr;
  }
}

// Unsigned numbers count as integers here, but booleans do not. Booleans do count in is_numeric,
// so arithmetic and comparison accept them.
bool is_integer(const json& v) {
  return v.is_number_integer();
}
bool is_numeric(const json& v) {
  return v.is_number() || v.is_boolean();
}

// Gives Python type names so error messages read like Python's. Signed and unsigned JSON integers
// are both "int".
std::string type_name(const Value& v) {
  if (v.is_undefined()) return "undefined";
  if (v.is_loop()) return "loop";
  const json& j = v.get();
  switch (j.type()) {
    case json::value_t::null:
      return "NoneType";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "int";
    case json::value_t::number_float:
      return "float";
    case json::value_t::string:
      return "str";
    case json::value_t::array:
      return "list";
    case json::value_t::object:
      return "dict";
    default:
      return "object";
  }
}

// Used in "has no attribute" messages: null gives "None", a map gives "dict object".
std::string owner_text(const Value& v) {
  if (v.is_json() && v.get().is_null()) return "None";
  return type_name(v) + " object";
}

// Zero, empty text, empty lists and maps, null and undefined are false. A loop value is always
// true.
bool truthy(const Value& v) {
  if (v.is_undefined()) return false;
  if (v.is_loop()) return true;
  const json& j = v.get();
  switch (j.type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return j.get<bool>();
    case json::value_t::number_integer:
      return j.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return j.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return j.get<double>() != 0.0;
    case json::value_t::string:
      return !j.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !j.empty();
    default:
      return true;
  }
}

// Writes Python's repr of a float. to_chars in scientific form with no precision gives the
// shortest digits that round-trip, and these are then laid out in positional or scientific form.
// Example: 1234.5 gives "1.2345e+03", so the digits are "12345", the exponent is 3 and the point
// goes after 4 digits: "1234.5".
void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  // sci is [-]D[.DDD]e(+|-)XX
  std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // from_chars rejects a leading '+', so the parse starts after it.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  bool negative = mantissa[0] == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (negative) out += '-';
  // Same switch as Python: 1e16 prints as "1e+16", while 1e15 prints as "1000000000000000.0".
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // The exponent keeps at least two digits, so 1e-05 prints as "1e-05".
    out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
    return;
  }
  // Example: 0.0001 has exponent -4, so the output is "0." plus three zeros plus "1".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  auto point = static_cast<std::size_t>(exponent) + 1;
  // Digits that end at or before the point are padded with zeros plus ".0": 100.0 has digits "1"
  // and point 3, giving "100.0".
  if (digits.size() <= point) {
    out += digits;
    out.append(point - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, point);
    out += '.';
    out.append(digits, point);
  }
}

namespace {

void append_number(std::string& out, const json& j) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values.
  if (j.is_number_unsigned()) {
    out += std::to_string(j.get<std::uint64_t>());
  } else if (j.is_number_integer()) {
    out += std::to_string(j.get<std::int64_t>());
  } else {
    append_float(out, j.get<double>());
  }
}

// Text in quotes, as a literal: single quotes unless the text holds one and no double quote.
void append_quoted(std::string& out, std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are chosen only to avoid escaping: "it's" prints as "it's", but a text with both
  // quote kinds uses single quotes and escapes them.
  char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  out += quote;
}

}  // namespace

// Repr form for messages and container text: ["a", 1] prints as ['a', 1]. Keys are quoted like
// strings. Scalars fall through to append_text, so a null inside a list prints as none.
void append_repr(std::string& out, const json& j) {
  switch (j.type()) {
    case json::value_t::string:
      append_quoted(out, j.get_ref<const std::string&>());
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, e);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, it.key());
        out += ": ";
        append_repr(out, *it);
      }
      out += '}';
      return;
    }
    default:
      append_text(out, Value::ref(j));
  }
}

// Undefined adds nothing, which is how a missing variable renders as empty text. A loop at index0
// 1 of 5 prints "<loop 2/5>". Strings go in raw, and lists and maps as reprs.
void append_text(std::string& out, const Value& v) {
  if (v.is_undefined()) return;
  if (v.is_loop()) {
    out += fmt::format("<loop {}/{}>", v.loop_state().index0 + 1, v.loop_state().length);
    return;
  }
  const json& j = v.get();
  switch (j.type()) {
    case json::value_t::null:
      out += "none";
      return;
    case json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    case json::value_t::string:
      out += j.get_ref<const std::string&>();
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      append_number(out, j);
      return;
    default:
      append_repr(out, j);
  }
}

std::string to_text(const Value& v) {
  std::string out;
  append_text(out, v);
  return out;
}

namespace {

// Exact comparison of two numbers of any form (booleans count as 0 and 1).
int compare_numbers(const json& a, const json& b) {
  // Booleans count as 0 and 1, so true == 1 and false < 0.5 hold.
  auto as_ld = [](const json& v) -> long double {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
    return static_cast<long double>(v.get<double>());
  };
  long double x = as_ld(a), y = as_ld(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Nesting past depth 200 compares unequal. NaN is never equal, not even to itself. Numbers of any
// kind compare by value, so 1, 1.0 and true are equal. Maps are matched by key lookup, so key
// order does not matter.
bool json_equal(const json& a, const json& b, int depth) {
  if (depth > 200) return false;
  if (is_numeric(a) && is_numeric(b)) {
    if ((a.is_number_float() && std::isnan(a.get<double>())) ||
        (b.is_number_float() && std::isnan(b.get<double>()))) {
      return false;
    }
    return compare_numbers(a, b) == 0;
  }
  if (a.type() != b.type()) {
    return false;
  }
  switch (a.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal(a[i], b[i], depth + 1)) return false;
      }
      return true;
    case json::value_t::object:
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_equal(*it, *other, depth + 1)) return false;
      }
      return true;
    default:
      return false;
  }
}

// Texts are ordered bytewise. Lists are compared element by element: equal pairs are skipped, the
// first unequal pair decides, and if all pairs match the shorter list is smaller, so [1, 2] < [1,
// 2, 0]. Any other mix, including lists nested 200 deep, gives a Python-style error naming op.
std::expected<int, std::string> compare_json(const json& a, const json& b, std::string_view op,
                                             int depth) {
  if (is_numeric(a) && is_numeric(b)) return compare_numbers(a, b);
  if (a.is_string() && b.is_string()) {
    int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.is_array() && b.is_array() && depth < 200) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (json_equal(a[i], b[i], 0)) continue;
      return compare_json(a[i], b[i], op, depth + 1);
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  }
  return std::unexpected(fmt::format("'{}' not supported between instances of '{}' and '{}'", op,
                                     type_name(Value::ref(a)), type_name(Value::ref(b))));
}

}  // namespace

// Undefined equals only undefined. Two loop values are equal only if they share the same loop
// state object.
bool values_equal(const Value& a, const Value& b) {
  if (a.is_undefined() || b.is_undefined()) return a.is_undefined() && b.is_undefined();
  if (a.is_loop() || b.is_loop()) {
    return a.is_loop() && b.is_loop() && &a.loop_state() == &b.loop_state();
  }
  return json_equal(a.get(), b.get(), 0);
}

// A comparison involving an undefined or loop value is refused with the same message form as
// unsupported JSON types.
std::expected<int, std::string> compare_values(const Value& a, const Value& b,
                                               std::string_view op) {
  if (!a.is_json() || !b.is_json()) {
    return std::unexpected(fmt::format("'{}' not supported between instances of '{}' and '{}'", op,
                                       type_name(a), type_name(b)));
  }
  return compare_json(a.get(), b.get(), op, 0);
}

// Counts code points, not bytes: "é" in UTF-8 has two bytes but counts as 1.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t p = 0; p < text.size(); ++n) util::decode_utf8(text, p);
  return n;
}

namespace {

void append_safe_string(std::string& out, const std::string& s) {
  std::string quoted;
  jsonio::append_json_string(quoted, s);
  for (char c : quoted) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\'':
        out += "\\u0027";
        break;
      default:
        out += c;
    }
  }
}

// When indent is zero or below, the output is compact with ":" after keys. Otherwise each element
// goes on a new line with indent × level spaces, and keys are followed by ": ". Empty containers
// stay "[]" or "{}". JSON kinds not handled by the switch print as null.
void append_safe_json(std::string& out, const json& v, int indent, int level) {
  auto newline = [&](int at) {
    if (indent <= 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * at), ' ');
  };
  switch (v.type()) {
    case json::value_t::null:
      out += "null";
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      jsonio::append_json_i64(out, v.get<std::int64_t>());
      return;
    case json::value_t::number_unsigned:
      jsonio::append_json_u64(out, v.get<std::uint64_t>());
      return;
    case json::value_t::number_float:
      jsonio::append_json_f64(out, v.get<double>());
      return;
    case json::value_t::string:
      append_safe_string(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        append_safe_json(out, e, indent, level + 1);
      }
      newline(level);
      out += ']';
      return;
    }
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        append_safe_string(out, it.key());
        out += indent > 0 ? ": " : ":";
        append_safe_json(out, *it, indent, level + 1);
      }
      newline(level);
      out += '}';
      return;
    }
    default:
      out += "null";
  }
}

}  // namespace

// Starts the output at level 0, so the closing bracket of the top level has no indent.
std::string html_safe_json(const json& v, int indent) {
  std::string out;
  append_safe_json(out, v, indent, 0);
  return out;
}

}  // namespace velk::text_template::detail
