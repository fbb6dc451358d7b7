#pragma once
// The JSONPath fields of connector entries: compiled once when the entry is built (so a bad
// expression fails before anything starts), then evaluated on every document, and the text
// form of what they select.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "jsonpath/jsonpath.hpp"

namespace velk::connectors {

// Compiles `expression`; the error text is "{label}: invalid JSONPath '{expression}': {why}".
std::expected<jsonpath::JsonPath, std::string> compile_json_path(std::string_view label,
                                                                 std::string_view expression);

// The text of a value: null gives none; booleans "true"/"false"; a number as the JSON writer
// prints it; a string its content; an array or object its compact JSON text.
std::optional<std::string> json_value_to_text(const nlohmann::json& value);

// The text of the first match of `path` on `value`. Errors: "{label}: no match",
// "{label}: value is null".
std::expected<std::string, std::string> extract_json_text(const jsonpath::JsonPath& path,
                                                          const nlohmann::json& value,
                                                          std::string_view label);

// As extract_json_text, but no match or a null match gives none.
std::optional<std::string> extract_optional_text(const jsonpath::JsonPath& path,
                                                 const nlohmann::json& value);

// Whether two values match for a filter rule: nulls always; booleans and strings when the same;
// numbers when both are integers of the same value (an integer never matches a floating-point
// number) or both floating-point numbers of equal value; any other pair when their compact JSON
// texts (object members in key order) are identical.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace velk::connectors
