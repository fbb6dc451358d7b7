/*
 * Shared pieces of the record framework: error texts, turning a Fail into a ReadError, unknown-key
 * notes and warnings, missing-field hints, and the generic and JSON value readers. A record reader
 * calls field_key on each entry key, note_unknown_key on keys that match no field, and
 * missing_field_of for required fields never seen. Failures travel as a Fail pointing at the node
 * at fault; to_read_error copies that node's path and mark. GenericR first runs a recursive
 * duplicate-key check over the whole tree; JsonR converts by resolved YAML kinds and can refuse
 * tags.
 */
#include "config/record_reader.hpp"

#include <algorithm>
#include <set>

#include "config/text.hpp"

namespace velk::config {

std::string ReadError::to_string() const {
  std::string out;
  if (!path.empty()) out = path + ": ";
  out += message;
  if (mark && (mark->line != 0 || mark->column != 0))
    out += fmt::format(" at line {} column {}", mark->line + 1, mark->column + 1);
  return out;
}

namespace detail {

std::string invalid_type(const Node& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", yaml::describe(found), expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

// Lists the accepted names in the wording of their count. Example: names {a, b, c} and given x
// give "unknown variant `x`, expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view given, const std::vector<std::string_view>& names) {
  std::string expected;
  if (names.empty()) {
    expected = "there are no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i)
      expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  }
  return fmt::format("unknown variant `{}`, expected {}", given, expected);
}

// A Fail with no node leaves the path empty and the mark unset, so to_string prints the bare
// message.
ReadError to_read_error(const Fail& f) {
  ReadError e;
  e.message = f.message;
  if (f.node) {
    e.path = f.node->path();
    e.mark = f.node->mark;
  }
  return e;
}

// In text mode any scalar may name a field and is taken as written; in value and content modes it
// must resolve to a string, so an integer key fails with "expected field identifier".
std::expected<std::string_view, Fail> field_key(const Ctx& c, const Node& key) {
  if (!key.is_scalar() || (c.mode != Mode::Text && key.resolve().kind != yaml::ScalarKind::String))
    return std::unexpected(Fail{invalid_type(key, "field identifier"), &key});
  return std::string_view(key.text);
}

// A near field name is offered before a parent record; with neither, the key is only said to be
// ignored. Line and column are printed one higher than the zero-based mark.
std::string unknown_key_warning(const UnknownKey& unknown, const std::string& file) {
  return fmt::format(
      "unknown key `{}` in {}{} (line {} column {}); {}", unknown.key, file,
      unknown.path.empty() ? std::string() : " at " + unknown.path, unknown.mark.line + 1,
      unknown.mark.column + 1,
      unknown.nearest ? fmt::format("did you mean `{}`?", *unknown.nearest)
      : unknown.belongs_under
          ? fmt::format("it is ignored here: it belongs under `{}`", *unknown.belongs_under)
          : std::string("it is ignored"));
}

// Does nothing without a collector. The parent search runs only when no field name is near, and
// the first field, in table order, whose nested record has this name wins; its key is joined to
// the key's path with a dot, or stands alone when that path is empty.
void note_unknown_key(const Ctx& c, const Node& key, std::string_view text,
                      const std::vector<FieldNames>& fields) {
  if (!c.unknown) return;
  std::vector<std::string_view> keys;
  for (const FieldNames& f : fields) keys.push_back(f.key);
  std::optional<std::string> nearest;
  std::optional<std::string> belongs_under;
  if (auto near = nearest_name(text, keys)) {
    nearest = std::string(*near);
  } else {
    const std::string path = key.path();
    for (const FieldNames& f : fields) {
      if (!f.nested) continue;
      const std::vector<std::string_view> inner = f.nested();
      if (std::find(inner.begin(), inner.end(), text) == inner.end()) continue;
      belongs_under = path.empty() ? std::string(f.key) : fmt::format("{}.{}", path, f.key);
      break;
    }
  }
  c.unknown->push_back(UnknownKey{.key = std::string(text),
                                  .path = key.path(),
                                  .mark = key.mark,
                                  .nearest = std::move(nearest),
                                  .belongs_under = std::move(belongs_under)});
}

// Appends a hint for the first entry whose scalar key is not a field and whose nearest field name
// is exactly `key`; keys that already name fields are skipped so they are never taken for slips.
// As in to_string, a position at 0,0 is left out.
std::string missing_field_of(std::string_view key, const Node& map,
                             const std::vector<std::string_view>& fields) {
  std::string message = missing_field(key);
  for (const auto& e : map.entries) {
    if (!e.key.is_scalar()) continue;
    std::string_view given = e.key.text;
    if (std::find(fields.begin(), fields.end(), given) != fields.end()) continue;
    if (nearest_name(given, fields) != key) continue;
    if (e.key.mark.line != 0 || e.key.mark.column != 0)
      message += fmt::format(" (`{}` at line {} column {} looks like a misspelling of it)", given,
                             e.key.mark.line + 1, e.key.mark.column + 1);
    else
      message += fmt::format(" (`{}` looks like a misspelling of it)", given);
    break;
  }
  return message;
}

namespace {

// A canonical text for a scalar key, equal exactly when the keys are the same value.
std::string scalar_identity(const Node& n) {
  // Keys are compared by resolved value, with the custom tag as a prefix: an integer is keyed by
  // its decimal rendering, so two spellings resolving to the same number collide, while the kind
  // letter keeps, say, a null key from matching a string key.
  yaml::Resolved r = n.resolve();
  std::string tag = n.has_custom_tag() ? n.tag : std::string();
  switch (r.kind) {
    case yaml::ScalarKind::Null:
      return tag + "\x01n";
    case yaml::ScalarKind::Bool:
      return tag + (r.boolean ? "\x01t"
                              : "\x01"
                                "f");
    case yaml::ScalarKind::Int:
      return tag + "\x01i" +
             (r.negative ? std::to_string(r.signed_value) : std::to_string(r.unsigned_value));
    case yaml::ScalarKind::Float:
      return tag +
             "\x01"
             "d" +
             yaml::float_text(r.floating);
    case yaml::ScalarKind::String:
      break;
  }
  // Strings are keyed by their text as written.
  return tag + "\x01s" + n.text;
}

// Only an untagged scalar key is named in the message; a null key gets its own wording.
std::string duplicate_entry(const Node& key) {
  if (!key.is_scalar() || key.has_custom_tag()) return "duplicate entry in YAML map";
  if (key.resolve().kind == yaml::ScalarKind::Null) return "duplicate entry with null key";
  return fmt::format("duplicate entry with key `{}`", key.text);
}

// Walks sequence items and both keys and values of every entry. Scalar keys are checked through a
// set of identities; non-scalar keys are compared pairwise with same_value, so cost grows with the
// square of their count. The failure points at the mapping, not the repeated key.
Status check_duplicates(const Node& n) {
  if (n.is_sequence()) {
    for (const auto& i : n.items)
      if (auto s = check_duplicates(i); !s) return s;
    return {};
  }
  if (!n.is_mapping()) return {};
  std::set<std::string> scalars;
  std::vector<const Node*> others;
  for (const auto& e : n.entries) {
    if (e.key.is_scalar()) {
      if (!scalars.insert(scalar_identity(e.key)).second) return fail(duplicate_entry(e.key), n);
    } else {
      for (const Node* o : others)
        if (yaml::same_value(*o, e.key)) return fail(duplicate_entry(e.key), n);
      others.push_back(&e.key);
    }
    if (auto s = check_duplicates(e.key); !s) return s;
    if (auto s = check_duplicates(e.value); !s) return s;
  }
  return {};
}

}  // namespace

// The whole tree is checked before copying, so `out` is left as it was when a repeat is found.
Status GenericR::read(const Ctx&, const Node& n, Node& out) {
  if (auto s = check_duplicates(n); !s) return s;
  out = n;
  return {};
}

// A non-scalar mapping key is written as "?", and keys with the same text collapse into one member
// whose value is the last one written. A custom tag wraps the converted value as {tag: value}.
Json GenericR::to_json(const Node& v) {
  Json j;
  if (v.is_sequence()) {
    j = Json::array();
    for (const auto& i : v.items) j.push_back(to_json(i));
  } else if (v.is_mapping()) {
    j = Json::object();
    for (const auto& e : v.entries) j[e.key.is_scalar() ? e.key.text : "?"] = to_json(e.value);
  } else {
    yaml::Resolved r = v.resolve();
    switch (r.kind) {
      case yaml::ScalarKind::Null:
        j = nullptr;
        break;
      case yaml::ScalarKind::Bool:
        j = r.boolean;
        break;
      case yaml::ScalarKind::Int:
        if (r.negative)
          j = r.signed_value;
        else
          j = r.unsigned_value;
        break;
      case yaml::ScalarKind::Float:
        j = r.floating;
        break;
      case yaml::ScalarKind::String:
        j = v.text;
        break;
    }
  }
  if (v.has_custom_tag()) return Json{{v.tag, j}};
  return j;
}

namespace {

// A node as JSON by its YAML types. A custom tag on a scalar always fails; on a sequence, a
// mapping or a key only when `refuse_tags`.
Status read_json(const Ctx& c, const Node& n, nlohmann::json& out, bool refuse_tags) {
  // A tag on a scalar always fails; on a container only when `refuse_tags` is set.
  const bool container = n.is_sequence() || n.is_mapping();
  if (n.has_custom_tag() && (refuse_tags || !container))
    return fail(invalid_type_enum(n, "any valid JSON value"), n);
  if (n.is_sequence()) {
    out = nlohmann::json::array();
    for (const auto& i : n.items) {
      nlohmann::json v;
      if (auto s = read_json(c, i, v, refuse_tags); !s) return s;
      out.push_back(std::move(v));
    }
    return {};
  }
  if (n.is_mapping()) {
    out = nlohmann::json::object();
    for (const auto& e : n.entries) {
      std::string key;
      if (refuse_tags && e.key.has_custom_tag())
        return fail(invalid_type_enum(e.key, "a string"), e.key);
      // Keys go through TextR, so outside text mode a key that does not resolve to a string fails;
      // a repeated key overwrites the earlier value.
      if (auto s = TextR::read(c, e.key, key); !s) return s;
      nlohmann::json v;
      if (auto s = read_json(c, e.value, v, refuse_tags); !s) return s;
      out[key] = std::move(v);
    }
    return {};
  }
  yaml::Resolved r = n.resolve();
  switch (r.kind) {
    case yaml::ScalarKind::Null:
      out = nullptr;
      break;
    case yaml::ScalarKind::Bool:
      out = r.boolean;
      break;
    case yaml::ScalarKind::Int:
      if (r.negative)
        out = r.signed_value;
      else
        out = r.unsigned_value;
      break;
    case yaml::ScalarKind::Float:
      out = r.floating;
      break;
    case yaml::ScalarKind::String:
      out = n.text;
      break;
  }
  return {};
}

}  // namespace

// Used for fields whose value must carry no custom tag on any container or key.
Status JsonR::read(const Ctx& c, const Node& n, nlohmann::json& out) {
  return read_json(c, n, out, true);
}

// Lets container and key tags through, so an untagged union can buffer the value before choosing a
// variant.
Status JsonR::read_buffered(const Ctx& c, const Node& n, nlohmann::json& out) {
  return read_json(c, n, out, false);
}

std::string invalid_type_enum(const Node&, std::string_view expected) {
  return fmt::format("invalid type: enum, expected {}", expected);
}

// Scalars have no items or entries, so the recursion stops at them; the first tag found anywhere
// answers true.
bool has_tag_inside(const Node& n) {
  if (n.has_custom_tag()) return true;
  for (const auto& i : n.items)
    if (has_tag_inside(i)) return true;
  for (const auto& e : n.entries)
    if (has_tag_inside(e.key) || has_tag_inside(e.value)) return true;
  return false;
}

}  // namespace detail
}  // namespace velk::config
