#pragma once
// Values as templates see them while rendering: a JSON value (borrowed from the context or a
// loop, or owned), an undefined value that remembers how it arose, or a running loop. The
// conversions and comparisons follow the usual rules of template languages: numbers compare
// across integer and floating forms, text compares by code point, lists element by element.
// Internal to the template engine.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk::text_template::detail {

using nlohmann::json;

// White space as text filters and whitespace control see it: Unicode White_Space and the
// information separators U+001C to U+001F.
bool is_python_space(char32_t cp);

// How an undefined value arose, for the message of the error it raises when used.
struct Undefined {
  enum class Origin { Variable, Attribute, Element, Hint };
  Origin origin = Origin::Hint;
  std::string name;   // the variable, the attribute, the element as written, or the hint
  std::string owner;  // the kind of value it was looked up on, e.g. "dict object"

  // "'x' is undefined", "'dict object' has no attribute 'x'", "list object has no element 5".
  std::string message() const;
};

struct LoopState {
  std::size_t index0 = 0;
  std::size_t length = 0;
  std::size_t depth0 = 0;
  const std::vector<struct Value>* items = nullptr;
};

struct Value {
  std::variant<Undefined, const json*, json, const LoopState*> v;

  static Value undefined(Undefined u) { return Value{std::move(u)}; }
  static Value ref(const json& j) { return Value{&j}; }
  static Value owned(json j) { return Value{std::move(j)}; }
  static Value loop(const LoopState& l) { return Value{&l}; }

  bool is_undefined() const { return v.index() == 0; }
  bool is_loop() const { return v.index() == 3; }
  bool is_json() const { return v.index() == 1 || v.index() == 2; }
  bool is_owned() const { return v.index() == 2; }
  const Undefined& undef() const { return std::get<0>(v); }
  const LoopState& loop_state() const { return *std::get<3>(v); }
  // Only for JSON values.
  const json& get() const { return v.index() == 1 ? *std::get<1>(v) : std::get<2>(v); }

  // The JSON value, copied or moved out; a loop becomes null and undefined null too.
  json into_json() &&;

  // A part of this value: borrowed when this value is, else a copy (this value may not live).
  Value part(const json& child) const { return v.index() == 1 ? ref(child) : owned(child); }
  // This value borrowed, valid as long as this value stays where it is.
  Value borrow() const { return is_owned() ? ref(std::get<2>(v)) : *this; }
};

// The type name in messages: str, int, float, bool, NoneType, list, dict, undefined, loop.
std::string type_name(const Value& v);
// The kind of value an attribute was looked up on: "dict object", "None", ...
std::string owner_text(const Value& v);

bool truthy(const Value& v);

// The text a value prints as: text itself, none, true/false, numbers in decimal, lists and
// maps in literal form; undefined prints nothing.
void append_text(std::string& out, const Value& v);
std::string to_text(const Value& v);
// The literal form of a JSON value, as it appears inside a printed list or map.
void append_repr(std::string& out, const json& v);
// The shortest text that reads back as the same double: 2.5, 1.0, 1e+16, 1e-05.
void append_float(std::string& out, double d);

bool is_integer(const json& v);  // booleans are not
bool is_numeric(const json& v);  // integers, floats and booleans

bool values_equal(const Value& a, const Value& b);

// Ordering for <, <=, >, >=: negative, zero or positive; an error text for values that do not
// order (a number and a text, a map, none).
std::expected<int, std::string> compare_values(const Value& a, const Value& b, std::string_view op);

// Number of characters of UTF-8 text.
std::size_t char_count(std::string_view text);

// The compact JSON text of a value, keys in ascending order, with < > & ' written as
// \u003c \u003e \u0026 \u0027 so the text is safe inside markup; `indent` > 0 lays it out.
std::string html_safe_json(const json& v, int indent);

}  // namespace velk::text_template::detail
