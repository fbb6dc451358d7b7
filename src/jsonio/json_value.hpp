#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace velk::jsonio {

// An immutable generic JSON value (nlohmann::json) held behind a shared pointer, so that records
// carrying one can live in light headers: only code that builds or inspects the value needs
// <nlohmann/json.hpp>. Copies share the same value; a default-constructed holder is null.
class JsonValue {
 public:
  JsonValue();
  JsonValue(nlohmann::json value);  // NOLINT: implicit, so records can be built from a value

  const nlohmann::json& get() const;
  const nlohmann::json& operator*() const { return get(); }
  const nlohmann::json* operator->() const { return &get(); }

  // Compares the values, not the pointers.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::shared_ptr<const nlohmann::json> value_;
};

}  // namespace velk::jsonio
