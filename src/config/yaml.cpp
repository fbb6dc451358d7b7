/*
 * Turns one YAML text into a Node tree through libyaml's event parser, and reads scalar nodes
 * under the YAML core schema. Builder pulls events one at a time and builds nodes recursively. It
 * records each anchored node with its node count, height and text bytes, so every alias copies
 * that subtree while depth, recursion and total-copy limits are charged. Each node holds a shared
 * chain of PathSteps that path() spells out as a key path. resolve() sorts plain or core-tagged
 * scalars into null, bool, int or float, and describe and same_value build on it.
 */
#include "config/yaml.hpp"

#include <yaml.h>

#include <charconv>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "util/debug_quote.hpp"

namespace velk::config::yaml {
namespace {

// Tags that begin with this prefix (the expanded form of !!int, !!str and so on) are standard tags
// and never count as custom ones.
constexpr std::string_view core_prefix = "tag:yaml.org,2002:";

// Empty text is null too, so a key written with no value reads as null.
bool is_null_text(std::string_view t) {
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

// Only these three spellings of each are booleans; "yes" or "on" stay text.
std::optional<bool> parse_bool_text(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

// Hex letters of either case are accepted here, and the d >= base test then rejects digits too big
// for the base, such as '8' in base 8 or 'a' in base 10.
bool all_digits(std::string_view t, int base) {
  if (t.empty()) return false;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (d >= base) return false;
  }
  return true;
}

// The core schema's float forms (finite ones; .inf/.nan are handled apart).
bool float_syntax(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    ++i;
    ++int_digits;
  }
  bool dot = false;
  if (i < t.size() && t[i] == '.') {
    dot = true;
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      ++i;
      ++frac_digits;
    }
  }
  // At least one digit is needed somewhere, so ".", "-" and "e5" are rejected, while ".5", "5."
  // and "1e5" pass.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (!dot && int_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      ++i;
      ++exp_digits;
    }
    // An exponent needs digits: "1e" and "1e+" are not floats.
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

// Leading zeros followed by digits make text, not a number ("012", "-007").
bool digits_but_not_number(std::string_view t) {
  // The sign is ignored: "0" alone and "0.5" pass as numbers, while "012" and "-007" are caught.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  return t.size() > 1 && t[0] == '0' && all_digits(t.substr(1), 10);
}

std::optional<double> parse_float(std::string_view t) {
  std::string_view body = t;
  bool neg = false;
  // The sign is taken off the body because std::from_chars rejects a leading '+'; it is applied
  // again at the return.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // NaN is matched on the whole text, so a signed "-.nan" fails float_syntax below and stays text.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!float_syntax(t) || digits_but_not_number(t)) return std::nullopt;
  std::string s(body);
  // Gives ".5" a leading digit, making it "0.5".
  if (!s.empty() && s[0] == '.') s.insert(s.begin(), '0');
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: text, as an infinite value is written .inf.
    return std::nullopt;
  }
  // The whole body must be consumed, and a non-finite result is refused as well.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return neg ? -v : v;
}

// The anchored node's measurements are taken once when it is recorded, so each alias charges them
// without walking the subtree again.
struct Anchor {
  Node node;
  std::size_t count = 0;   // nodes in the subtree
  std::size_t height = 0;  // collection levels in the subtree
  std::size_t bytes = 0;   // text held by the subtree
};

// Copies made by aliases may hold at most this much text in all.
constexpr std::size_t max_copied_bytes = std::size_t{64} << 20;

// A scalar counts 1; a mapping entry adds both its key and its value.
std::size_t count_nodes(const Node& n) {
  std::size_t c = 1;
  for (const auto& i : n.items) c += count_nodes(i);
  for (const auto& e : n.entries) c += count_nodes(e.key) + count_nodes(e.value);
  return c;
}

// Scalars are 0 and any collection, even an empty one, is 1 plus its deepest child, so [[1]] has
// height 2.
std::size_t height_of(const Node& n) {
  if (n.is_scalar()) return 0;
  std::size_t h = 0;
  for (const auto& i : n.items) h = std::max(h, height_of(i));
  for (const auto& e : n.entries) h = std::max({h, height_of(e.key), height_of(e.value)});
  return h + 1;
}

// A non-scalar key shows as "?" in a path.
std::string key_segment(const Node& key) {
  return key.is_scalar() ? key.text : std::string("?");
}

using Step = std::shared_ptr<const PathStep>;

// Steps share their parent, so the nodes under one mapping reuse a single chain, kept alive by
// shared_ptr.
Step key_step(const Step& parent, const Node& key) {
  return std::make_shared<const PathStep>(
      PathStep{.parent = parent, .key = key_segment(key), .is_index = false, .index = 0});
}

Step index_step(const Step& parent, std::size_t i) {
  return std::make_shared<const PathStep>(
      PathStep{.parent = parent, .key = {}, .is_index = true, .index = i});
}

// Gives a copied subtree the path of the place it was copied to.
void assign_paths(Node& n, const Step& step) {
  n.step = step;
  for (std::size_t i = 0; i < n.items.size(); ++i) assign_paths(n.items[i], index_step(step, i));
  for (auto& e : n.entries) {
    // Keys take the mapping's own step, as Builder gives them; only values extend the path.
    assign_paths(e.key, step);
    assign_paths(e.value, key_step(step, e.key));
  }
}

// Tags are counted along with text, since copies carry both.
std::size_t text_bytes(const Node& n) {
  std::size_t b = n.text.size() + n.tag.size();
  for (const auto& i : n.items) b += text_bytes(i);
  for (const auto& e : n.entries) b += text_bytes(e.key) + text_bytes(e.value);
  return b;
}

// libyaml's line and column are zero-based; mark_text adds 1 to each for display.
Mark to_mark(const yaml_mark_t& m) {
  return Mark{m.index, m.line, m.column};
}

std::string mark_text(const yaml_mark_t& m) {
  return fmt::format("line {} column {}", m.line + 1, m.column + 1);
}

// Owns one libyaml parser reading the given text in place, so those bytes must stay alive while
// run() works, as parse_document ensures. At most one event is held at a time.
class Builder {
 public:
  explicit Builder(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  // has_event_ tells whether next() left an event that still needs freeing.
  ~Builder() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Expects the events stream start, document start, the root node, document end, and then
  // anything but a second document start.
  std::expected<Node, YamlError> run() {
    if (!next()) return fail_syntax();
    if (event_.type != YAML_STREAM_START_EVENT) return fail("EOF while parsing a value");
    if (!next()) return fail_syntax();
    // A stream with no document at all is reported as EOF.
    if (event_.type == YAML_STREAM_END_EVENT) return fail("EOF while parsing a value");
    if (event_.type != YAML_DOCUMENT_START_EVENT) return fail("EOF while parsing a value");
    if (!next()) return fail_syntax();
    Node root;
    if (auto r = node(root, 1, nullptr); !r) return std::unexpected(r.error());
    if (!next()) return fail_syntax();  // document end
    // Only the start of a second document is tested; its content is never parsed.
    if (!next()) return fail_syntax();
    if (event_.type == YAML_DOCUMENT_START_EVENT)
      return fail("deserializing from YAML containing more than one document is not supported");
    return root;
  }

 private:
  // Frees the previous event before parsing the next. events_ counts every event read and sets the
  // alias budget in node().
  bool next() {
    if (has_event_) {
      yaml_event_delete(&event_);
      has_event_ = false;
    }
    if (!yaml_parser_parse(&parser_, &event_)) return false;
    has_event_ = true;
    ++events_;
    return true;
  }

  // A throwaway Node turns the step into its path string; a null step gives an empty path.
  std::unexpected<YamlError> fail(std::string message, std::optional<Mark> mark = std::nullopt,
                                  const Step& step = nullptr) {
    Node at;
    at.step = step;
    return std::unexpected(YamlError{std::move(message), mark, at.path()});
  }

  // The YAML reader's own wording: problem, position, then context and its position, and what
  // the reader expected there in plain words. `near` is the key path of the node being read when
  // the text stopped parsing (the nearest key before the fault).
  std::unexpected<YamlError> fail_syntax(const Step& near = nullptr) {
    std::string problem = parser_.problem ? parser_.problem : "unknown YAML error";
    std::string msg = problem;
    const auto& pm = parser_.problem_mark;
    if (pm.line != 0 || pm.column != 0)
      msg += " at " + mark_text(pm);
    else if (parser_.problem_offset != 0)
      msg += fmt::format(" at position {}", parser_.problem_offset);
    if (parser_.context) {
      msg += ", ";
      msg += parser_.context;
      const auto& cm = parser_.context_mark;
      // The context mark is added only when it is set and differs from the problem mark, so one
      // position is never printed twice.
      if ((cm.line != 0 || cm.column != 0) && (cm.line != pm.line || cm.column != pm.column))
        msg += " at " + mark_text(cm);
    }
    if (auto expected = expected_for(problem)) msg += fmt::format(" ({})", *expected);
    return fail(std::move(msg), std::nullopt, near);
  }

  // What the reader wanted where it stopped, for the faults a hand-written file most often has.
  static std::optional<std::string_view> expected_for(std::string_view problem) {
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"mapping values are not allowed",
         "expected `key: value` lines at one indentation: a line indented deeper than the key "
         "above it, or a value holding \": \" unquoted, reads as a key where none may stand"},
        {"did not find expected key",
         "expected the next `key:` at the indentation of the keys above it: check this line's "
         "indentation"},
        {"did not find expected '-' indicator",
         "expected the next `- ` item at the indentation of the items above it"},
        {"did not find expected ',' or ']'",
         "expected `,` and the next item, or `]` to close the list"},
        {"did not find expected ',' or '}'",
         "expected `,` and the next entry, or `}` to close the mapping"},
        {"could not find expected ':'", "expected `:` after the key"},
        {"found character that cannot start any token",
         "expected a value: a tab, or a character such as ` or @, cannot start a plain value; "
         "indent with spaces and quote such a value"},
        {"found unexpected end of stream", "expected the closing quote of a quoted value"},
        {"did not find expected node content", "expected a value"},
        {"found undefined tag handle", "expected a known tag, or quote the value"},
    };
    // Matches by prefix of libyaml's problem text; the first matching entry wins.
    for (const auto& [start, expected] : table)
      if (problem.starts_with(start)) return expected;
    return std::nullopt;
  }

  // A missing anchor or tag becomes the empty string, so "none" and "empty" look the same to
  // callers.
  static std::string text_of(const yaml_char_t* p) {
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  }

  // Reads the node whose first event is current; `depth` is the level a collection here has.
  std::expected<void, YamlError> node(Node& out, std::size_t depth, const Step& path) {
    out.step = path;
    out.mark = to_mark(event_.start_mark);
    switch (event_.type) {
      case YAML_ALIAS_EVENT: {
        std::string name = text_of(event_.data.alias.anchor);
        // An alias to an anchor whose collection is still open would copy itself, so it is refused
        // as recursion.
        if (in_progress_.contains(name)) return fail("recursion limit exceeded", out.mark, path);
        auto it = anchors_.find(name);
        // Anchors are recorded only once their node is complete, so an alias that comes before its
        // anchor fails here.
        if (it == anchors_.end()) return fail("unknown anchor", out.mark, path);
        // A copied collection fills levels depth through depth + height − 1; for example, height 3
        // placed at depth 2 reaches level 4, which must not exceed max_depth. Scalars have height
        // 0 and skip the test.
        if (it->second.height > 0 && depth - 1 + it->second.height > max_depth)
          return fail("recursion limit exceeded", out.mark, path);
        copied_ += it->second.count;
        copied_bytes_ += it->second.bytes;
        // The allowance grows with the text read: after 50 events, all aliases together may copy
        // up to 100·50 + 10000 = 15000 nodes. Both totals run over the whole document.
        if (copied_ > 100 * events_ + 10000 || copied_bytes_ > max_copied_bytes)
          return fail("repetition limit exceeded", out.mark, path);
        // The copy replaces out whole, including the mark and anchor of the anchored node; only
        // its paths are rewritten to the alias's place.
        out = it->second.node;
        assign_paths(out, path);
        return {};
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = event_.data.scalar;
        out.kind = NodeKind::Scalar;
        // The text is taken with its explicit length, so embedded NUL bytes are kept.
        out.text.assign(reinterpret_cast<const char*>(s.value), s.length);
        out.anchor = text_of(s.anchor);
        out.tag = text_of(s.tag);
        switch (s.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            out.style = ScalarStyle::SingleQuoted;
            break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            out.style = ScalarStyle::DoubleQuoted;
            break;
          case YAML_LITERAL_SCALAR_STYLE:
            out.style = ScalarStyle::Literal;
            break;
          case YAML_FOLDED_SCALAR_STYLE:
            out.style = ScalarStyle::Folded;
            break;
          default:
            out.style = ScalarStyle::Plain;
            break;
        }
        return remember(out);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool mapping = event_.type == YAML_MAPPING_START_EVENT;
        // Only collections are depth-checked; the root starts at depth 1.
        if (depth > max_depth) return fail("recursion limit exceeded", out.mark, path);
        out.kind = mapping ? NodeKind::Mapping : NodeKind::Sequence;
        out.anchor =
            text_of(mapping ? event_.data.mapping_start.anchor : event_.data.sequence_start.anchor);
        out.tag = text_of(mapping ? event_.data.mapping_start.tag : event_.data.sequence_start.tag);
        // The anchor stays in progress while the children are read, so an alias to it inside its
        // own body fails above.
        if (!out.anchor.empty()) in_progress_.insert(out.anchor);
        auto end_type = mapping ? YAML_MAPPING_END_EVENT : YAML_SEQUENCE_END_EVENT;
        for (;;) {
          if (!next()) {
            // The error path points at the item index that would come next, or at the last key
            // read in a mapping.
            if (!mapping) return fail_syntax(index_step(path, out.items.size()));
            return fail_syntax(out.entries.empty() ? path : key_step(path, out.entries.back().key));
          }
          if (event_.type == end_type) break;
          if (mapping) {
            MapEntry entry;
            if (auto r = node(entry.key, depth + 1, path); !r) return r;
            // Moves from the key's last event to the first event of its value.
            if (!next()) return fail_syntax(key_step(path, entry.key));
            if (auto r = node(entry.value, depth + 1, key_step(path, entry.key)); !r) return r;
            out.entries.push_back(std::move(entry));
          } else {
            Node item;
            if (auto r = node(item, depth + 1, index_step(path, out.items.size())); !r) return r;
            out.items.push_back(std::move(item));
          }
        }
        // Once the closing event is reached, the anchor may be aliased again. A failure returns
        // without erasing it, but the parse ends then anyway.
        if (!out.anchor.empty()) in_progress_.erase(out.anchor);
        return remember(out);
      }
      default:
        // Any other event where a node should begin is reported as EOF.
        return fail("EOF while parsing a value", out.mark, path);
    }
  }

  std::expected<void, YamlError> remember(const Node& n) {
    if (n.anchor.empty()) return {};
    Anchor a{.node = n, .count = count_nodes(n), .height = height_of(n), .bytes = text_bytes(n)};
    // A reused anchor name replaces the earlier one for the aliases that follow.
    anchors_[n.anchor] = std::move(a);
    return {};
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
  std::size_t events_ = 0;
  // Running totals over every alias of the document, compared against the limits in node().
  std::size_t copied_ = 0;
  std::size_t copied_bytes_ = 0;
  std::map<std::string, Anchor> anchors_;
  std::set<std::string> in_progress_;
};

}  // namespace

// Walks from the leaf to the root, then renders from the root down: keys are joined by '.' and
// indices written as "[i]" with no dot, for example "agents.tools[2]".
std::string Node::path() const {
  std::vector<const PathStep*> chain;
  for (const PathStep* s = step.get(); s; s = s->parent.get()) chain.push_back(s);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->is_index) {
      out += fmt::format("[{}]", (*it)->index);
    } else {
      if (!out.empty()) out += '.';
      out += (*it)->key;
    }
  }
  return out;
}

// Only a plain, untagged, empty scalar counts; '' written with quotes is a value, and "~" is null
// but not empty.
bool Node::is_empty_value() const {
  return kind == NodeKind::Scalar && style == ScalarStyle::Plain && text.empty() && tag.empty();
}

// Quoted "null" and any tagged scalar are text, not null.
bool Node::is_null() const {
  return kind == NodeKind::Scalar && style == ScalarStyle::Plain && tag.empty() &&
         is_null_text(text);
}

// The non-specific "!" and core-schema tags are not custom; "!Foo" is.
bool Node::has_custom_tag() const {
  return !tag.empty() && tag != "!" && !tag.starts_with(core_prefix);
}

std::string Node::tag_name() const {
  return tag.starts_with('!') ? tag.substr(1) : tag;
}

// Collections, "!" and !!str tags, and quoted or block scalars without a core tag return the
// Resolved as default-constructed.
Resolved Node::resolve() const {
  Resolved r;
  if (kind != NodeKind::Scalar) return r;
  if (tag == "!" || tag == std::string(core_prefix) + "str") return r;
  // A core tag only allows non-plain text to be resolved; the kind still comes from the text, so
  // !!int "true" resolves as a boolean.
  bool forced = tag.starts_with(core_prefix);  // !!int, !!float, !!bool, !!null
  if (style != ScalarStyle::Plain && !forced) return r;
  if (is_null_text(text)) {
    r.kind = ScalarKind::Null;
    return r;
  }
  if (auto b = parse_bool_text(text)) {
    r.kind = ScalarKind::Bool;
    r.boolean = *b;
    return r;
  }
  // An overflowing integer falls through to the float test: 18446744073709551616 (2^64) becomes a
  // float.
  if (auto i = parse_int(text); i && !i->overflow) {
    if (!i->negative) {
      r.kind = ScalarKind::Int;
      r.unsigned_value = i->magnitude;
      return r;
    }
    // Negative magnitudes up to 2^63 fit int64. Exactly 2^63 is set to the minimum directly, since
    // negating it as int64 would overflow. "-0" ends as non-negative zero.
    if (i->magnitude <= std::uint64_t{1} << 63) {
      r.kind = ScalarKind::Int;
      r.negative = i->magnitude != 0;
      r.signed_value = i->magnitude == (std::uint64_t{1} << 63)
                           ? std::numeric_limits<std::int64_t>::min()
                           : -static_cast<std::int64_t>(i->magnitude);
      if (!r.negative) r.unsigned_value = 0;
      return r;
    }
  }
  if (auto f = parse_float(text)) {
    r.kind = ScalarKind::Float;
    r.floating = *f;
    return r;
  }
  return r;
}

const Node* Node::find(std::string_view key) const {
  if (kind != NodeKind::Mapping) return nullptr;
  // Entries are searched in order, so with a repeated key the first one wins.
  for (const auto& e : entries)
    if (e.key.is_scalar() && e.key.text == key) return &e.value;
  return nullptr;
}

Node Node::null_value() {
  Node n;
  // "~" is one of the spellings is_null_text reads as null.
  n.text = "~";
  return n;
}

std::optional<ParsedInt> parse_int(std::string_view t) {
  ParsedInt out;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    out.negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // Only lowercase 0x, 0o and 0b prefixes are known, and a digit must follow them: "0x" alone
  // fails as leading-zero text.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
    t.remove_prefix(2);
  } else if (t.size() > 1 && t[0] == '0') {
    return std::nullopt;  // leading zeros: text
  }
  if (!all_digits(t, base)) return std::nullopt;
  for (char c : t) {
    unsigned d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
    // Tests before multiplying that magnitude·base + d stays within uint64. In base 10,
    // 1844674407370955161 followed by 6 overflows, because (max − 6)/10 is 1844674407370955160.
    if (out.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      out.overflow = true;
      // Overflow returns a result flagged as such rather than nullopt, and resolve() then tries
      // the text as a float.
      return out;
    }
    out.magnitude = out.magnitude * base + d;
  }
  return out;
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[400];
  // Fixed notation, so 1e20 prints all its digits. ".0" is added when no point appears, so 3.0
  // shows as "3.0".
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string s = ec == std::errc() ? std::string(buf, p) : fmt::format("{}", value);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string describe(const Node& node, bool look_through_tags) {
  // A custom-tagged node is called an enum unless the caller asks to look through tags.
  if (!look_through_tags && node.has_custom_tag()) return "enum";
  if (node.is_sequence()) return "sequence";
  if (node.is_mapping()) return "map";
  Resolved r = node.resolve();
  switch (r.kind) {
    case ScalarKind::Null:
      return "unit value";
    case ScalarKind::Bool:
      return fmt::format("boolean `{}`", r.boolean);
    case ScalarKind::Int:
      return r.negative ? fmt::format("integer `{}`", r.signed_value)
                        : fmt::format("integer `{}`", r.unsigned_value);
    case ScalarKind::Float:
      return fmt::format("floating point `{}`", float_text(r.floating));
    case ScalarKind::String:
      break;
  }
  return "string " + util::debug_quoted(node.text);
}

// Compares resolved values, so 1 and 0x1 are equal but 1 and 1.0 are not. Strings compare by text
// regardless of quoting, NaN never equals itself, and mappings must hold the same entries in the
// same order.
bool same_value(const Node& a, const Node& b) {
  if (a.kind != b.kind) return false;
  if (a.has_custom_tag() != b.has_custom_tag()) return false;
  // Custom tags must match exactly; core tags are not compared apart from the value they resolve
  // to.
  if (a.has_custom_tag() && a.tag != b.tag) return false;
  switch (a.kind) {
    case NodeKind::Scalar: {
      Resolved x = a.resolve(), y = b.resolve();
      if (x.kind != y.kind) return false;
      switch (x.kind) {
        case ScalarKind::Null:
          return true;
        case ScalarKind::Bool:
          return x.boolean == y.boolean;
        case ScalarKind::Int:
          return x.negative == y.negative && x.unsigned_value == y.unsigned_value &&
                 x.signed_value == y.signed_value;
        case ScalarKind::Float:
          return x.floating == y.floating;
        case ScalarKind::String:
          return a.text == b.text;
      }
      return false;
    }
    case NodeKind::Sequence:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same_value(a.items[i], b.items[i])) return false;
      return true;
    case NodeKind::Mapping:
      if (a.entries.size() != b.entries.size()) return false;
      for (std::size_t i = 0; i < a.entries.size(); ++i)
        if (!same_value(a.entries[i].key, b.entries[i].key) ||
            !same_value(a.entries[i].value, b.entries[i].value))
          return false;
      return true;
  }
  return false;
}

std::expected<Node, YamlError> parse_document(std::string_view text) {
  Builder builder(text);
  return builder.run();
}

}  // namespace velk::config::yaml
