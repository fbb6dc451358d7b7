/*
 * Wraps a JSON value in a shared immutable pointer; an empty holder reads as null.
 */
#include "jsonio/json_value.hpp"

#include <nlohmann/json.hpp>

namespace velk::jsonio {

JsonValue::JsonValue() = default;

JsonValue::JsonValue(nlohmann::json value)
    : value_(std::make_shared<const nlohmann::json>(std::move(value))) {}

const nlohmann::json& JsonValue::get() const {
  // One static null serves every empty holder, so the returned reference never dangles.
  static const nlohmann::json kNull;
  return value_ ? *value_ : kNull;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  return a.get() == b.get();
}

}  // namespace velk::jsonio
