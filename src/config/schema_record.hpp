#pragma once
// How a configuration record's schema is built from its field table, internal to the schema
// sources: a record lists its fields once (Fields<R>) and, when it is a definition of its own,
// its name (Named<R>); type_schema renders each member's type, record_schema the record. The
// tables themselves are in schema.cpp (the four file kinds) and schema_entries.cpp (the entries
// of project.yml's lists).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/project_config.hpp"
#include "config/record_json.hpp"
#include "config/schema_generator.hpp"
#include "config/tool_config.hpp"

namespace velk::config::schema {

// ---------------------------------------------------------------------------------------------
// Field tables. Each record lists its fields once, in declaration order: the YAML key, the
// member, whether the reader requires it, and its documentation. The same table renders the
// record's schema and turns a record value into JSON, so every "default" is the record's own
// default value (`Record{}`) serialised, never a second copy of it.

// Unsigned 64-bit integers and machine-word counts share one C++ type here; the field says which.
enum class Width : std::uint8_t { U64, Word };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool is_required = false;
  std::string_view description = {};
  Width width = Width::U64;
  // The value may also be written as a placeholder ("${env.CHAT_ID}"), which the file's
  // expansion replaces before the value is read.
  bool placeholder = false;

  constexpr Field required() const {
    Field f = *this;
    f.is_required = true;
    return f;
  }
  constexpr Field doc(std::string_view text) const {
    Field f = *this;
    f.description = text;
    return f;
  }
  constexpr Field word() const {
    Field f = *this;
    f.width = Width::Word;
    return f;
  }
  constexpr Field or_placeholder() const {
    Field f = *this;
    f.placeholder = true;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return Field<R, M>{key, member};
}

// Fields<R>::list(): the tuple of a record's fields. Named<R>: the records that are definitions.
template <class R>
struct Fields;
template <class R>
struct Named;

template <class T>
concept NamedRecord = requires { Named<T>::type_path; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

template <class R>
Json record_schema(Generator& g);
// The schemas of the members that are not records of their own (schema.cpp and
// schema_entries.cpp build them).
Json implementation_config_schema(Generator& g);
Json auth_config_schema(Generator& g);
Json filter_rule_schema(Generator& g);
inline Json http_method_schema(Generator&) {
  return string_enum_schema({"GET", "POST", "PUT", "PATCH", "DELETE"});
}

template <class M>
Json type_schema(Generator& g, Width width) {
  if constexpr (std::is_same_v<M, std::string>) {
    return string_schema();
  } else if constexpr (std::is_same_v<M, bool>) {
    return boolean_schema();
  } else if constexpr (std::is_same_v<M, std::uint16_t>) {
    return {{"type", "integer"}, {"format", "uint16"}, {"minimum", 0.0}, {"maximum", 65535.0}};
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return {{"type", "integer"}, {"format", "int64"}};
  } else if constexpr (std::is_same_v<M, std::uint32_t>) {
    return uint32_schema();
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    static_assert(std::is_same_v<std::uint64_t, std::size_t>, "counts and u64 share one type here");
    return width == Width::Word ? uint_schema() : uint64_schema();
  } else if constexpr (IsOptional<M>::value) {
    return optional_schema(type_schema<typename M::value_type>(g, width));
  } else if constexpr (IsVector<M>::value) {
    return array_schema(type_schema<typename M::value_type>(g, width));
  } else if constexpr (IsTextMap<M>::value) {
    return map_schema(type_schema<typename M::mapped_type>(g, width));
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    return any_schema();
  } else if constexpr (std::is_same_v<M, HttpMethod>) {
    return g.reference("velk_core::config::tool::HttpMethod", "HttpMethod", http_method_schema);
  } else if constexpr (std::is_same_v<M, ImplementationConfig>) {
    return g.reference("velk_core::config::tool::ImplementationConfig", "ImplementationConfig",
                       implementation_config_schema);
  } else if constexpr (std::is_same_v<M, FileReadMode>) {
    return string_enum_schema({"lines", "whole"});
  } else if constexpr (std::is_same_v<M, AuthConfig>) {
    return g.reference("velk_core::config::connector::AuthConfig", "AuthConfig",
                       auth_config_schema);
  } else if constexpr (std::is_same_v<M, FilterRule>) {
    return g.reference("velk_core::config::connector::FilterRule", "FilterRule",
                       filter_rule_schema);
  } else {
    static_assert(NamedRecord<M>, "a field type the schema cannot render");
    return g.reference(Named<M>::type_path, Named<M>::name, record_schema<M>);
  }
}

// The JSON form of a record's default value (`Record{}`), the values its reader gives absent keys.
template <class R>
Json default_json() {
  if constexpr (std::is_same_v<R, HttpImplementation> || std::is_same_v<R, ShellImplementation>)
    return Json(to_json(ImplementationConfig{R{}}));
  else if constexpr (std::is_same_v<R, AuthBearer> || std::is_same_v<R, AuthHmac>)
    return Json(to_json(AuthConfig{R{}}));
  else
    return Json(to_json(R{}));
}

template <class R>
RecordSchema record_fields(Generator& g) {
  RecordSchema rs;
  const Json defaults = default_json<R>();
  auto add = [&](const auto& f) {
    using M = std::remove_cvref_t<decltype(std::declval<const R&>().*(f.member))>;
    Json s = type_schema<M>(g, f.width);
    if (f.placeholder)
      s = {{"anyOf",
            Json::array({std::move(s), {{"type", "string"}, {"pattern", "^\\$\\{.+\\}$"}}})}};
    if (f.is_required)
      rs.required(f.key, std::move(s), f.description);
    else
      rs.defaulted(f.key, std::move(s), defaults.at(std::string(f.key)), f.description);
  };
  std::apply([&](const auto&... f) { (add(f), ...); }, Fields<R>::list());
  return rs;
}

template <class R>
Json record_schema(Generator& g) {
  return record_fields<R>(g).finish(Named<R>::description);
}

// The items of project.yml's three lists (schema_entries.cpp).
Json connector_entry_schema(Generator& g);
Json output_entry_schema(Generator& g);
Json approval_entry_schema(Generator& g);

}  // namespace velk::config::schema
