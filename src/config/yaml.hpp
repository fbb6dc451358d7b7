#pragma once
// The YAML layer: one document of YAML text becomes a tree of `Node`s that keeps what the
// configuration readers need and generic YAML libraries drop: each scalar's style (plain or
// quoted), its tag and anchor, the position of every node and its key path from the top.
// The same tree is the generic YAML value in which connector, output and approval entries are
// held until their kinds are known.
//
// Scalars are resolved by the YAML 1.2 core schema as this system reads it
// (Yaml.CoreSchemaResolution): true/True/TRUE and false/False/FALSE alone are booleans (yes, on, y
// are text); integers are decimal or 0x/0o/0b prefixed, with an optional sign; floats include .inf
// and .nan; ~, null, Null, NULL and the empty plain scalar are null. The empty plain scalar (a key
// with nothing after its colon, a document holding only `---`) stays distinguishable from an
// explicit `~` or `null`.
//
// Limits: mappings and sequences nest up to 128 levels; the copies aliases make are bounded
// (Yaml.NestingAndAliasCopiesAreBounded); the text must hold exactly one document
// (Yaml.DocumentRules). Nothing here reads files or any other state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::config::yaml {

// A position in the text, counted from 0 (messages print them from 1).
struct Mark {
  std::size_t index = 0;
  std::size_t line = 0;
  std::size_t column = 0;
};

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping };

enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// What a scalar means under the core schema.
enum class ScalarKind : std::uint8_t { Null, Bool, Int, Float, String };

struct Resolved {
  ScalarKind kind = ScalarKind::String;
  bool boolean = false;
  bool negative = false;  // Int: the value is `signed_value` (< 0), else `unsigned_value`
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double floating = 0.0;
};

struct MapEntry;

// One step of a key path (a mapping key or a sequence index). Nodes share the steps of their
// parents, so a tree's paths take memory in proportion to its nodes, not to their depth.
struct PathStep {
  std::shared_ptr<const PathStep> parent;
  std::string key;  // when not an index
  bool is_index = false;
  std::size_t index = 0;
};

class Node {
 public:
  NodeKind kind = NodeKind::Scalar;
  ScalarStyle style = ScalarStyle::Plain;
  std::string text;    // scalar characters as written (after YAML unescaping)
  std::string tag;     // resolved tag ("!whole", "tag:yaml.org,2002:str"); empty if none
  std::string anchor;  // anchor name defined on this node; empty if none
  Mark mark;           // where the node starts
  std::shared_ptr<const PathStep> step;  // where the node stands; null at the top
  std::vector<Node> items;               // Sequence elements in order
  std::vector<MapEntry> entries;         // Mapping entries in order (keys may repeat)

  // Key path from the top ("contracts.rate_limit", "steps[0].id"); empty at the top. A key
  // node has the path of its mapping.
  std::string path() const;

  bool is_scalar() const { return kind == NodeKind::Scalar; }
  bool is_sequence() const { return kind == NodeKind::Sequence; }
  bool is_mapping() const { return kind == NodeKind::Mapping; }
  bool is_plain() const { return kind == NodeKind::Scalar && style == ScalarStyle::Plain; }
  // The empty value: a plain scalar with no characters and no tag.
  bool is_empty_value() const;
  // A plain ~, null, Null, NULL or the empty value.
  bool is_null() const;
  // A tag other than the core schema's own (!!str, !!int, ...): the value is "tagged".
  bool has_custom_tag() const;
  // The tag without its leading '!' (the variant name a tagged enum value names).
  std::string tag_name() const;
  // Core-schema meaning of a scalar (quoted scalars and !!str are always text).
  Resolved resolve() const;
  // Mapping lookup by text key (first match); nullptr when absent or not a mapping.
  const Node* find(std::string_view key) const;

  static Node null_value();
};

struct MapEntry {
  Node key;
  Node value;
};

// A syntax or structure failure of the text itself.
struct YamlError {
  std::string message;       // bare message
  std::optional<Mark> mark;  // where, when known
  std::string path;          // key path of the node at fault ("" at the top)
};

// Parses text that must hold exactly one document. Errors: the YAML reader's syntax messages
// with their positions, "EOF while parsing a value", "deserializing from YAML containing more
// than one document is not supported", "recursion limit exceeded", "unknown anchor",
// "repetition limit exceeded".
std::expected<Node, YamlError> parse_document(std::string_view text);

inline constexpr std::size_t max_depth = 128;

// Parses a plain integer scalar of the core schema (sign, 0x/0o/0b prefixes). Returns nullopt
// when the text is no integer; sets `overflow` when it is one beyond 64 bits.
struct ParsedInt {
  bool negative = false;
  std::uint64_t magnitude = 0;  // absolute value
  bool overflow = false;
};
std::optional<ParsedInt> parse_int(std::string_view text);

// How a found value is named in a type error: "unit value", "boolean `true`", "integer `42`",
// "floating point `1.5`", "string \"x\"", "sequence", "map"; a value with a custom tag is
// "enum" unless `look_through_tags`, which describes the value under the tag.
std::string describe(const Node& node, bool look_through_tags = true);
// A float as type errors print it: always with a decimal point when finite (2.0, 1.5).
std::string float_text(double value);

// True when two keys of a generic mapping are the same value (same resolved kind and value,
// same tag, same structure).
bool same_value(const Node& a, const Node& b);

}  // namespace velk::config::yaml
