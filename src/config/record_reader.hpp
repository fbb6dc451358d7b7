#pragma once
// The one record-reading framework behind every configuration record. Internal to src/config:
// it brings in nlohmann/json and is meant for the .cpp files that declare record tables.
//
// A record is described once by a table of fields (key, presence, reader of the field's kind);
// the same table reads the record in each of three modes and writes it back as JSON:
//  - Text: a node of a configuration file. Any scalar reads as text as written; only plain
//    scalars are numbers and booleans; the empty value reads as an empty record, list or map;
//    errors carry the key path and position of the node at fault.
//  - Value: a generic value of an entry (connectors, outputs, approvals). Scalars keep their
//    resolved kind (text fields take text only); null reads as an empty record, list or map;
//    tags are looked through; errors are bare messages.
//  - Content: like Value, but null is no empty map (the fields of a tagged union).

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/read_error.hpp"
#include "config/yaml.hpp"

namespace velk::config::detail {

using yaml::Node;
using Json = nlohmann::ordered_json;

enum class Mode : std::uint8_t { Text, Value, Content };

// A key of a record entry that names none of the record's fields. Such keys are passed over, so
// files written for other versions keep loading; a reader that asks is told of each.
struct UnknownKey {
  std::string key;
  std::string path;                    // key path of the record holding it; empty at the top
  yaml::Mark mark;                     // where the key starts
  std::optional<std::string> nearest;  // the record's field the key most likely meant
  // With no near field: the key path of the record one level down that has a field of this name
  // (`allowed_dirs` under `contracts` belongs under `contracts.file_write`).
  std::optional<std::string> belongs_under;
};

struct Ctx {
  Mode mode = Mode::Text;
  std::vector<UnknownKey>* unknown = nullptr;  // when set, every unknown key is added to it
};

// The warning line of one unknown key of `file` (see unknown_keys.hpp).
std::string unknown_key_warning(const UnknownKey& unknown, const std::string& file);

// A field of a record and, when its value is a record itself, that record's field names.
struct FieldNames {
  std::string_view key;
  std::vector<std::string_view> (*nested)() = nullptr;
};

// Adds the key to `c.unknown` (when set), with the nearest of the record's field names, or else
// the field whose own record has a field of that name.
void note_unknown_key(const Ctx& c, const Node& key, std::string_view text,
                      const std::vector<FieldNames>& fields);

// "missing field `key`", with the unknown key of `map` that looks like a slip of it:
// "missing field `model` (`modle` at line 4 column 3 looks like a misspelling of it)".
std::string missing_field_of(std::string_view key, const Node& map,
                             const std::vector<std::string_view>& fields);

// A reading failure and the node it concerns (its path and position go into text-mode errors).
struct Fail {
  std::string message;
  const Node* node = nullptr;
};
using Status = std::expected<void, Fail>;

inline std::unexpected<Fail> fail(std::string message, const Node& node) {
  return std::unexpected(Fail{std::move(message), &node});
}

std::string invalid_type(const Node& found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view given, const std::vector<std::string_view>& names);
ReadError to_read_error(const Fail& f);
// "invalid type: enum, expected {}" for a tagged value where no tag is taken.
std::string invalid_type_enum(const Node& found, std::string_view expected);
// Whether a custom tag sits on the node or anywhere below it.
bool has_tag_inside(const Node& n);
inline constexpr std::string_view enum_input_message =
    "untagged and internally tagged enums do not support enum input";

// Whether a node stands for "nothing" where a record, list or map is expected.
inline bool empty_collection(const Ctx& c, const Node& n) {
  if (c.mode == Mode::Text) return n.is_plain() && n.text.empty();
  if (c.mode == Mode::Content) return false;
  return n.is_scalar() && n.resolve().kind == yaml::ScalarKind::Null;
}

// Whether an optional field is unset by this node.
inline bool optional_unset(const Ctx& c, const Node& n) {
  if (c.mode == Mode::Text)
    return n.is_plain() && n.tag.empty() &&
           (n.text.empty() || n.text == "~" || n.text == "null" || n.text == "Null" ||
            n.text == "NULL");
  return n.is_scalar() && n.resolve().kind == yaml::ScalarKind::Null;
}

// ---- scalar readers -------------------------------------------------------------------------

struct TextR {
  using type = std::string;
  static Status read(const Ctx& c, const Node& n, std::string& out) {
    if (!n.is_scalar()) return fail(invalid_type(n, "a string"), n);
    if (c.mode != Mode::Text && n.resolve().kind != yaml::ScalarKind::String)
      return fail(invalid_type(n, "a string"), n);
    out = n.text;
    return {};
  }
  static Json to_json(const std::string& v) { return v; }
};

struct BoolR {
  using type = bool;
  static Status read(const Ctx&, const Node& n, bool& out) {
    yaml::Resolved r = n.resolve();
    if (!n.is_scalar() || r.kind != yaml::ScalarKind::Bool)
      return fail(invalid_type(n, "a boolean"), n);
    out = r.boolean;
    return {};
  }
  static Json to_json(bool v) { return v; }
};

// Unsigned integers of a given range; `Name` is the expectation, in the words of the file's
// author rather than of a machine type ("a whole number (0 or more)").
template <class T, const char* Name>
struct UIntR {
  using type = T;
  static Status read(const Ctx& c, const Node& n, T& out) {
    constexpr std::uint64_t max = std::numeric_limits<T>::max();
    yaml::Resolved r = n.resolve();
    if (c.mode == Mode::Text && n.is_scalar() && r.kind != yaml::ScalarKind::Int && n.is_plain()) {
      // An integer beyond 64 bits is still an integer where one is expected.
      if (auto p = yaml::parse_int(n.text); p && p->overflow && !p->negative)
        return fail(invalid_value(fmt::format("integer `{}`", n.text), Name), n);
    }
    if (c.mode == Mode::Text && r.kind == yaml::ScalarKind::Int && r.negative)
      return fail(invalid_type(n, Name), n);
    if (!n.is_scalar() || r.kind != yaml::ScalarKind::Int) return fail(invalid_type(n, Name), n);
    if (r.negative)
      return fail(invalid_value(fmt::format("integer `{}`", r.signed_value), Name), n);
    if (r.unsigned_value > max)
      return fail(invalid_value(fmt::format("integer `{}`", r.unsigned_value), Name), n);
    out = static_cast<T>(r.unsigned_value);
    return {};
  }
  static Json to_json(T v) { return static_cast<std::uint64_t>(v); }
};

inline constexpr char u64_name[] = "a whole number (0 or more)";
inline constexpr char u32_name[] = "a whole number from 0 to 4294967295";
inline constexpr char u16_name[] = "a whole number from 0 to 65535";
inline constexpr char usize_name[] = "a whole number (0 or more)";
inline constexpr char i64_name[] = "a whole number";
using U64R = UIntR<std::uint64_t, u64_name>;
using U32R = UIntR<std::uint32_t, u32_name>;
using U16R = UIntR<std::uint16_t, u16_name>;
using UsizeR = UIntR<std::size_t, usize_name>;

// Signed 64-bit integers of entries (a chat id).
struct I64R {
  using type = std::int64_t;
  static Status read(const Ctx&, const Node& n, std::int64_t& out) {
    yaml::Resolved r = n.resolve();
    if (!n.is_scalar() || r.kind != yaml::ScalarKind::Int)
      return fail(invalid_type(n, i64_name), n);
    if (r.negative) {
      out = r.signed_value;
      return {};
    }
    if (r.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(invalid_value(fmt::format("integer `{}`", r.unsigned_value), i64_name), n);
    out = static_cast<std::int64_t>(r.unsigned_value);
    return {};
  }
  static Json to_json(std::int64_t v) { return v; }
};

// ---- composite readers ----------------------------------------------------------------------

template <class Inner>
struct OptR {
  using type = std::optional<typename Inner::type>;
  static Status read(const Ctx& c, const Node& n, type& out) {
    if (optional_unset(c, n)) {
      out.reset();
      return {};
    }
    typename Inner::type v{};
    if (auto s = Inner::read(c, n, v); !s) return s;
    out = std::move(v);
    return {};
  }
  static Json to_json(const type& v) { return v ? Inner::to_json(*v) : Json(nullptr); }
};

template <class Inner>
struct ListR {
  using type = std::vector<typename Inner::type>;
  static Status read(const Ctx& c, const Node& n, type& out) {
    out.clear();
    if (empty_collection(c, n)) return {};
    if (!n.is_sequence()) return fail(invalid_type(n, "a sequence"), n);
    for (const auto& item : n.items) {
      typename Inner::type v{};
      if (auto s = Inner::read(c, item, v); !s) return s;
      out.push_back(std::move(v));
    }
    return {};
  }
  static Json to_json(const type& v) {
    Json j = Json::array();
    for (const auto& x : v) j.push_back(Inner::to_json(x));
    return j;
  }
};

// A map of text to a value kind; a key given twice keeps its last value.
template <class Inner>
struct MapR {
  using type = std::map<std::string, typename Inner::type>;
  static Status read(const Ctx& c, const Node& n, type& out) {
    out.clear();
    if (empty_collection(c, n)) return {};
    if (!n.is_mapping()) return fail(invalid_type(n, "a map"), n);
    for (const auto& e : n.entries) {
      std::string key;
      if (auto s = TextR::read(c, e.key, key); !s) return s;
      typename Inner::type v{};
      if (auto s = Inner::read(c, e.value, v); !s) return s;
      out[std::move(key)] = std::move(v);
    }
    return {};
  }
  static Json to_json(const type& v) {
    Json j = Json::object();
    for (const auto& [k, x] : v) j[k] = Inner::to_json(x);
    return j;
  }
};
using TextMapR = MapR<TextR>;

// Any node, kept as a generic YAML value; a repeated key inside a mapping fails.
struct GenericR {
  using type = Node;
  static Status read(const Ctx& c, const Node& n, Node& out);
  static Json to_json(const Node& v);
};

// Any node, as a JSON value by its YAML types (members sorted by key; last repeat wins).
struct JsonR {
  using type = nlohmann::json;
  static Status read(const Ctx& c, const Node& n, nlohmann::json& out);
  // As `read`, but a custom tag on a sequence, a mapping or a key is let through (one on a scalar
  // still fails): the form an untagged union buffers a value in.
  static Status read_buffered(const Ctx& c, const Node& n, nlohmann::json& out);
  static Json to_json(const nlohmann::json& v) { return Json::parse(v.dump()); }
};

// ---- records --------------------------------------------------------------------------------

enum class Presence : std::uint8_t { Required, Optional, Default };

template <class Rec>
struct FieldSpec {
  std::string_view key;
  Presence presence;
  Status (*read)(const Ctx&, const Node&, Rec&);
  Json (*to_json)(const Rec&);
  std::vector<std::string_view> (*nested)() = nullptr;  // field names of a record value
};

template <class Rec>
struct RecR;
template <class Inner>
struct OptR;
template <class Rec>
struct RecordSpec;
template <class Rec>
const RecordSpec<Rec>& spec_of();

// The field names of the record a reader reads, for readers of records (plain or optional).
template <class Reader>
struct nested_fields {
  static constexpr std::vector<std::string_view> (*get)() = nullptr;
};
template <class Rec>
struct nested_fields<RecR<Rec>> {
  static std::vector<std::string_view> names() {
    std::vector<std::string_view> out;
    for (const auto& f : spec_of<Rec>().fields) out.push_back(f.key);
    return out;
  }
  static constexpr std::vector<std::string_view> (*get)() = &names;
};
template <class Rec>
struct nested_fields<OptR<RecR<Rec>>> : nested_fields<RecR<Rec>> {};

template <class Rec>
struct RecordSpec {
  std::string_view name;  // the record's type name, for "struct <name>"
  std::vector<FieldSpec<Rec>> fields;
};

template <class>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using record = C;
  using type = T;
};

template <auto M, class Reader>
FieldSpec<typename member_traits<decltype(M)>::record> field(std::string_view key,
                                                             Presence presence) {
  using Rec = typename member_traits<decltype(M)>::record;
  return FieldSpec<Rec>{
      key, presence,
      [](const Ctx& c, const Node& n, Rec& r) -> Status { return Reader::read(c, n, r.*M); },
      [](const Rec& r) -> Json { return Reader::to_json(r.*M); }, nested_fields<Reader>::get};
}

// Every record type has its table; defined next to the record's readers.
template <class Rec>
const RecordSpec<Rec>& spec_of();

// The key text of a record entry, or the failure for a key that cannot name a field.
std::expected<std::string_view, Fail> field_key(const Ctx& c, const Node& key);

template <class Rec>
Status read_record(const Ctx& c, const Node& n, Rec& out, const RecordSpec<Rec>& spec) {
  static const Node empty_mapping = [] {
    Node m;
    m.kind = yaml::NodeKind::Mapping;
    return m;
  }();
  const Node* map = &n;
  if (empty_collection(c, n)) {
    map = &empty_mapping;
  } else if (!n.is_mapping()) {
    return fail(invalid_type(n, fmt::format("struct {}", spec.name)), n);
  }
  out = Rec{};
  std::vector<bool> seen(spec.fields.size(), false);
  for (const auto& e : map->entries) {
    auto key = field_key(c, e.key);
    if (!key) return std::unexpected(key.error());
    bool known = false;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (spec.fields[i].key != *key) continue;
      if (seen[i]) return fail(duplicate_field(*key), n);
      seen[i] = true;
      known = true;
      if (auto s = spec.fields[i].read(c, e.value, out); !s) return s;
      break;
    }
    if (!known && c.unknown) {
      std::vector<FieldNames> fields;
      for (const auto& f : spec.fields) fields.push_back({f.key, f.nested});
      note_unknown_key(c, e.key, *key, fields);
    }
  }
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    if (spec.fields[i].presence == Presence::Required && !seen[i]) {
      std::vector<std::string_view> keys;
      for (const auto& f : spec.fields) keys.push_back(f.key);
      return fail(missing_field_of(spec.fields[i].key, *map, keys), n);
    }
  return {};
}

template <class Rec>
struct RecR {
  using type = Rec;
  static Status read(const Ctx& c, const Node& n, Rec& out) {
    return read_record(c, n, out, spec_of<Rec>());
  }
  static Json to_json(const Rec& r) {
    Json j = Json::object();
    for (const auto& f : spec_of<Rec>().fields) j[std::string(f.key)] = f.to_json(r);
    return j;
  }
};

// Reads a whole document's text as a record (text mode).
template <class Rec>
std::expected<Rec, ReadError> deserialize_text(std::string_view text) {
  auto doc = yaml::parse_document(text);
  if (!doc)
    return std::unexpected(ReadError{doc.error().message, doc.error().path, doc.error().mark});
  Rec out{};
  if (auto s = RecR<Rec>::read(Ctx{Mode::Text}, *doc, out); !s)
    return std::unexpected(to_read_error(s.error()));
  return out;
}

// The unknown keys of a whole document's text read as a record (text mode); none when the text
// does not read (its error is reported elsewhere).
template <class Rec>
std::vector<UnknownKey> unknown_keys_of_text(std::string_view text) {
  std::vector<UnknownKey> unknown;
  auto doc = yaml::parse_document(text);
  if (!doc) return {};
  Rec out{};
  if (!RecR<Rec>::read(Ctx{Mode::Text, &unknown}, *doc, out)) return {};
  return unknown;
}

// Reads an entry's generic value as a record (value mode).
template <class Rec>
std::expected<Rec, std::string> from_generic(const Node& value) {
  Rec out{};
  if (auto s = RecR<Rec>::read(Ctx{Mode::Value}, value, out); !s)
    return std::unexpected(s.error().message);
  return out;
}

}  // namespace velk::config::detail
