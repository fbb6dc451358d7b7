/*
 * Implements the JSONPath helpers for connector entries: compiling with a labelled error, turning
 * a selected value into text, reading only the first match of a path, and the equality a filter
 * rule applies.
 */
#include "connectors/json_fields.hpp"

#include <fmt/format.h>

#include "jsonio/json_convert.hpp"

namespace velk::connectors {

std::expected<jsonpath::JsonPath, std::string> compile_json_path(std::string_view label,
                                                                 std::string_view expression) {
  auto path = jsonpath::JsonPath::compile(expression);
  if (!path)
    return std::unexpected(
        fmt::format("{}: invalid JSONPath '{}': {}", label, expression, path.error().text()));
  return std::move(*path);
}

std::optional<std::string> json_value_to_text(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  // A string gives its raw content, without the quotes the JSON writer would add.
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  // Numbers, arrays and objects are left to the JSON writer's compact text.
  return jsonio::to_json_text(value);
}

std::expected<std::string, std::string> extract_json_text(const jsonpath::JsonPath& path,
                                                          const nlohmann::json& value,
                                                          std::string_view label) {
  // Any later matches are ignored; none at all is reported as an error, distinct from a null
  // match.
  const nlohmann::json* first = path.first(value);
  if (first == nullptr) return std::unexpected(fmt::format("{}: no match", label));
  auto text = json_value_to_text(*first);
  if (!text) return std::unexpected(fmt::format("{}: value is null", label));
  return std::move(*text);
}

std::optional<std::string> extract_optional_text(const jsonpath::JsonPath& path,
                                                 const nlohmann::json& value) {
  const nlohmann::json* first = path.first(value);
  if (first == nullptr) return std::nullopt;
  return json_value_to_text(*first);
}

bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_null() && b.is_null()) return true;
  if (a.is_boolean() && b.is_boolean()) return a.get<bool>() == b.get<bool>();
  if (a.is_string() && b.is_string())
    return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  if (a.is_number() && b.is_number()) {
    // Mixed float and integer never match, so 1 and 1.0 compare unequal.
    if (a.is_number_float() || b.is_number_float()) {
      return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
    }
    // Sign is checked first because reading a negative integer as uint64 wraps, so -1 would
    // otherwise equal 18446744073709551615.
    const bool a_neg =
        a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_neg =
        b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
    // Both are non-negative here, so uint64 holds either form: 5 stored signed and 5 stored
    // unsigned match.
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type() && !(a.is_number() && b.is_number())) {
    // Values of different kinds never match; their texts differ anyway.
    if (!(a.is_structured() && b.is_structured())) return false;
  }
  // Same-type arrays, objects and structured pairs reaching here compare by their compact JSON
  // text.
  return jsonio::to_json_text(a) == jsonio::to_json_text(b);
}

}  // namespace velk::connectors
