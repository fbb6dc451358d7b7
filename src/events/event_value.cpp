/*
 * Turns an event kind into a generic JSON tree of the form {"type": variant name, "data":
 * {fields}}. serialize_to_value visits the payload the kind holds. data_value then walks that
 * payload's descriptor fields in table order and stores each under its name, using the to_value
 * overload that matches the member's C++ type. Text is kept when it is valid UTF-8 and converted
 * lossily otherwise, absent optionals become null, and pairs become two-element arrays.
 */
#include "events/event_value.hpp"

#include <nlohmann/json.hpp>

#include "events/kind_descriptors.hpp"
#include "chat/message_json.hpp"
#include "util/utf8.hpp"

namespace velk::events {
namespace {

nlohmann::json to_value(const std::string& v) {
  // Valid text is stored as it is, so only invalid text goes through the lossy conversion.
  if (util::is_valid_utf8(v)) return v;
  return util::to_utf8_lossy(v);
}
nlohmann::json to_value(bool v) {
  return v;
}
nlohmann::json to_value(std::uint64_t v) {
  return v;
}
nlohmann::json to_value(std::uint32_t v) {
  return v;
}
nlohmann::json to_value(std::uint16_t v) {
  return v;
}
// A non-negative signed value is held as an unsigned number, a negative one as signed.
nlohmann::json to_value(std::int64_t v) {
  if (v >= 0) return static_cast<std::uint64_t>(v);
  return v;
}
nlohmann::json to_value(const util::Uuid& v) {
  return v.to_string();
}
nlohmann::json to_value(const chat::Message& v) {
  return chat::to_json_value(v);
}
nlohmann::json to_value(const chat::TokenUsage& v) {
  return chat::to_json_value(v);
}
nlohmann::json to_value(const std::pair<std::uint64_t, std::uint64_t>& v) {
  return nlohmann::json::array({v.first, v.second});
}
nlohmann::json to_value(const std::map<std::string, std::string>& v) {
  nlohmann::json out = nlohmann::json::object();
  // Keys always go through the lossy conversion, while each value takes the string overload's
  // validity check first.
  for (const auto& [key, value] : v) out[util::to_utf8_lossy(key)] = to_value(value);
  return out;
}
template <class T>
nlohmann::json to_value(const std::optional<T>& v) {
  if (v) return to_value(*v);
  return nullptr;
}

template <class S>
nlohmann::json data_value(const S& payload) {
  nlohmann::json data = nlohmann::json::object();
  // The comma fold runs once per descriptor field and reads the member through its
  // pointer-to-member, so the payload type needs no per-kind code here.
  std::apply(
      [&](const auto&... f) { ((data[std::string(f.name)] = to_value(payload.*(f.member))), ...); },
      detail::kDescriptor<S>.fields);
  return data;
}

}  // namespace

nlohmann::json serialize_to_value(const EventKind& kind) {
  nlohmann::json out = nlohmann::json::object();
  out["type"] = std::string(kind.variant_name());
  out["data"] = kind.visit([](const auto& payload) { return data_value(payload); });
  return out;
}

}  // namespace velk::events
