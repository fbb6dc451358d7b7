// The renderer of compiled templates: walks the statement tree with a stack of scopes over the
// context, evaluating expressions to values.

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_set>
#include <cctype>

#include <fmt/format.h>

#include "text_template/text_template_ast.hpp"
#include "text_template/text_template_value.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace velk::text_template::detail {
namespace {

__extension__ typedef __int128 Wide;

// Lists built by the template (range, repetition) stay below this many items.
constexpr std::size_t kMaxListItems = 1'000'000;

struct Failure {
  TemplateError::Kind kind;
  std::string message;
  std::size_t line;
};

template <class T>
using Result = std::expected<T, Failure>;
using Done = std::expected<void, Failure>;

std::unexpected<Failure> invalid(std::size_t line, std::string message) {
  return std::unexpected(Failure{TemplateError::Kind::Invalid, std::move(message), line});
}
std::unexpected<Failure> undefined_use(std::size_t line, const Value& v) {
  return std::unexpected(Failure{TemplateError::Kind::Undefined, v.undef().message(), line});
}
std::unexpected<Failure> limit(std::size_t line, std::string message) {
  return std::unexpected(Failure{TemplateError::Kind::Limit, std::move(message), line});
}

Value undefined_attr(const Value& owner, std::string name) {
  return Value::undefined(
      Undefined{Undefined::Origin::Attribute, std::move(name), owner_text(owner)});
}
Value undefined_element(const Value& owner, const json& key) {
  std::string name;
  append_repr(name, key);
  return Value::undefined(
      Undefined{Undefined::Origin::Element, std::move(name), owner_text(owner)});
}
Value undefined_hint(std::string hint) {
  return Value::undefined(Undefined{Undefined::Origin::Hint, std::move(hint), {}});
}

// Code point boundaries of UTF-8 text: offsets[i] is where character i starts; the last entry
// is the text's size.
std::vector<std::size_t> char_offsets(std::string_view s) {
  std::vector<std::size_t> offsets;
  for (std::size_t p = 0; p < s.size();) {
    offsets.push_back(p);
    util::decode_utf8(s, p);
  }
  offsets.push_back(s.size());
  return offsets;
}

// Upper-case forms that are longer than the letter (the sharp s and the Latin ligatures).
std::string_view special_upper(char32_t cp) {
  switch (cp) {
    case 0x00DF:
      return "SS";
    case 0xFB00:
      return "FF";
    case 0xFB01:
      return "FI";
    case 0xFB02:
      return "FL";
    case 0xFB03:
      return "FFI";
    case 0xFB04:
      return "FFL";
    case 0xFB05:
    case 0xFB06:
      return "ST";
    default:
      return {};
  }
}

std::string upper_text(std::string_view s) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  for (std::size_t p = 0; p < s.size();) {
    unsigned char lead = static_cast<unsigned char>(s[p]);
    if (lead < 0x80) {
      out += static_cast<char>(lead >= 'a' && lead <= 'z' ? lead - 32 : lead);
      ++p;
      continue;
    }
    char32_t cp = util::decode_utf8(s, p);
    if (auto special = special_upper(cp); !special.empty()) {
      out += special;
      continue;
    }
    if (utf8) cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
    util::append_utf8(out, cp);
  }
  return out;
}

std::string lower_text(std::string_view s) {
  return util::to_lower_full(s);
}

// The numeric value of a JSON number or boolean, for arithmetic.
struct Number {
  bool is_float = false;
  Wide i = 0;
  double d = 0;
  double as_double() const { return is_float ? d : static_cast<double>(i); }
};

std::optional<Number> number_of(const Value& v) {
  if (!v.is_json()) return std::nullopt;
  const json& j = v.get();
  Number n;
  if (j.is_boolean()) {
    n.i = j.get<bool>() ? 1 : 0;
  } else if (j.is_number_unsigned()) {
    n.i = j.get<std::uint64_t>();
  } else if (j.is_number_integer()) {
    n.i = j.get<std::int64_t>();
  } else if (j.is_number_float()) {
    n.is_float = true;
    n.d = j.get<double>();
  } else {
    return std::nullopt;
  }
  return n;
}

std::optional<json> integer_json(Wide v) {
  if (v >= std::numeric_limits<std::int64_t>::min() &&
      v <= std::numeric_limits<std::int64_t>::max()) {
    return json(static_cast<std::int64_t>(v));
  }
  if (v > 0 && v <= static_cast<Wide>(std::numeric_limits<std::uint64_t>::max())) {
    return json(static_cast<std::uint64_t>(v));
  }
  return std::nullopt;
}

// Integer value of an index-like JSON value (integers and booleans).
std::optional<std::int64_t> index_of(const json& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
  if (j.is_number_unsigned() && j.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(j.get<std::uint64_t>());
  }
  return std::nullopt;
}

// Percent-encoding of UTF-8 bytes; letters, digits and _.-~ are kept, and "/" unless for a
// query string, where a space becomes "+".
void append_url_quoted(std::string& out, std::string_view s, bool for_query) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-' || c == '~' || (c == '/' && !for_query)) {
      out += ch;
    } else if (c == ' ' && for_query) {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Text with characters from `chars` (or white space when absent) removed at the chosen ends.
std::string strip_chars(std::string_view s, const std::optional<std::string>& chars, bool start,
                        bool end) {
  std::vector<char32_t> set;
  if (chars) {
    for (std::size_t p = 0; p < chars->size();) set.push_back(util::decode_utf8(*chars, p));
  }
  auto strip = [&](char32_t cp) {
    return chars ? std::find(set.begin(), set.end(), cp) != set.end() : is_python_space(cp);
  };
  auto offsets = char_offsets(s);
  std::size_t first = 0, last = offsets.size() - 1;
  auto cp_at = [&](std::size_t i) {
    std::size_t p = offsets[i];
    return util::decode_utf8(s, p);
  };
  if (start) {
    while (first < last && strip(cp_at(first))) ++first;
  }
  if (end) {
    while (last > first && strip(cp_at(last - 1))) --last;
  }
  return std::string(s.substr(offsets[first], offsets[last] - offsets[first]));
}

// Text.replace(old, new, count): an empty `old` inserts `new` around every character.
std::string replace_text(std::string_view s, std::string_view from, std::string_view to,
                         std::int64_t count) {
  std::string out;
  std::int64_t done = 0;
  auto more = [&] { return count < 0 || done < count; };
  if (from.empty()) {
    auto offsets = char_offsets(s);
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
      if (more()) {
        out += to;
        ++done;
      }
      out += s.substr(offsets[i], offsets[i + 1] - offsets[i]);
    }
    if (more()) out += to;
    return out;
  }
  std::size_t pos = 0;
  while (more()) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out += s.substr(pos, hit - pos);
    out += to;
    pos = hit + from.size();
    ++done;
  }
  out += s.substr(pos);
  return out;
}

std::string capitalize_text(std::string_view s) {
  if (s.empty()) return {};
  std::size_t p = 0;
  util::decode_utf8(s, p);
  return upper_text(s.substr(0, p)) + lower_text(s.substr(p));
}

// Words begin after runs of "-", white space and opening brackets.
std::string title_text(std::string_view s) {
  std::string out;
  bool at_word_start = true;
  for (std::size_t p = 0; p < s.size();) {
    std::size_t start = p;
    char32_t cp = util::decode_utf8(s, p);
    std::string_view ch = s.substr(start, p - start);
    bool separator =
        cp == '-' || cp == '(' || cp == '{' || cp == '[' || cp == '<' || is_python_space(cp);
    if (separator) {
      out += ch;
      at_word_start = true;
    } else if (at_word_start) {
      out += upper_text(ch);
      at_word_start = false;
    } else {
      out += lower_text(ch);
    }
  }
  return out;
}

class Renderer {
 public:
  Renderer(const json& context, const TemplateLimits& limits) : context_(context), limits_(limits) {
    scope_starts_.push_back(0);
  }

  Done body(const Body& nodes, std::string& out) {
    for (const auto& n : nodes) {
      auto done = node(n, out);
      if (!done) return done;
    }
    return {};
  }

 private:
  struct Entry {
    std::string_view name;
    Value value;
  };

  // --- scopes ---

  Value lookup(std::string_view name) const {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->name == name) return it->value.borrow();
    }
    if (context_.is_object()) {
      auto it = context_.find(name);
      if (it != context_.end()) return Value::ref(*it);
    }
    return Value::undefined(Undefined{Undefined::Origin::Variable, std::string(name), {}});
  }

  void assign(std::string_view name, Value value) {
    for (std::size_t i = scope_starts_.back(); i < entries_.size(); ++i) {
      if (entries_[i].name == name) {
        entries_[i].value = std::move(value);
        return;
      }
    }
    entries_.push_back(Entry{name, std::move(value)});
  }

  void push_scope() { scope_starts_.push_back(entries_.size()); }
  void pop_scope() {
    entries_.resize(scope_starts_.back(), Entry{{}, Value{}});
    scope_starts_.pop_back();
  }

  Done check_size(std::size_t size, std::size_t line) const {
    if (size > limits_.max_output_bytes) {
      return limit(line, fmt::format("output exceeds {} bytes", limits_.max_output_bytes));
    }
    return {};
  }

  // --- statements ---

  Done node(const Node& n, std::string& out) {
    switch (n.kind) {
      case Node::Kind::Text:
        out += n.text;
        return check_size(out.size(), n.line);
      case Node::Kind::Output: {
        auto v = eval(*n.expr);
        if (!v) return std::unexpected(std::move(v.error()));
        append_text(out, *v);
        return check_size(out.size(), n.line);
      }
      case Node::Kind::If:
        for (std::size_t i = 0; i < n.conditions.size(); ++i) {
          auto c = eval(*n.conditions[i]);
          if (!c) return std::unexpected(std::move(c.error()));
          if (truthy(*c)) return body(n.bodies[i], out);
        }
        return body(n.else_body, out);
      case Node::Kind::For:
        return for_loop(n, out);
      case Node::Kind::Set: {
        auto v = eval(*n.expr);
        if (!v) return std::unexpected(std::move(v.error()));
        // Stored as its own copy: what it was borrowed from may be reassigned meanwhile.
        if (v->is_json()) *v = Value::owned(std::move(*v).into_json());
        assign(n.targets[0], std::move(*v));
        return {};
      }
      case Node::Kind::SetBlock: {
        std::string captured;
        auto done = body(n.bodies[0], captured);
        if (!done) return done;
        assign(n.targets[0], Value::owned(json(std::move(captured))));
        return {};
      }
    }
    return {};
  }

  // The items a loop or a filter walks: list elements, map keys, characters of text; an
  // undefined value has none. Elements are borrowed from `seq`, which must outlive them.
  Result<std::vector<Value>> items_of(const Value& seq, std::size_t line) {
    std::vector<Value> items;
    if (seq.is_undefined()) return items;
    if (seq.is_loop()) return invalid(line, "'loop' object is not iterable");
    const json& j = seq.get();
    if (j.is_array()) {
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(seq.part(e));
    } else if (j.is_object()) {
      items.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) items.push_back(Value::owned(json(it.key())));
    } else if (j.is_string()) {
      const auto& s = j.get_ref<const std::string&>();
      auto offsets = char_offsets(s);
      for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
        items.push_back(Value::owned(json(s.substr(offsets[i], offsets[i + 1] - offsets[i]))));
      }
    } else {
      return invalid(line, fmt::format("'{}' object is not iterable", type_name(seq)));
    }
    return items;
  }

  Done bind_targets(const Node& n, const Value& item) {
    if (n.targets.size() == 1) {
      entries_.push_back(Entry{n.targets[0], item});
      return {};
    }
    auto parts = items_of(item, n.line);
    if (!parts) return std::unexpected(std::move(parts.error()));
    if (parts->size() != n.targets.size()) {
      return invalid(
          n.line, parts->size() < n.targets.size()
                      ? fmt::format("not enough values to unpack (expected {}, got {})",
                                    n.targets.size(), parts->size())
                      : fmt::format("too many values to unpack (expected {})", n.targets.size()));
    }
    // Parts borrowed from an owned item would not outlive it here: keep copies.
    for (std::size_t i = 0; i < parts->size(); ++i) {
      Value part = (*parts)[i];
      if (item.is_owned() && part.is_json()) part = Value::owned(part.get());
      entries_.push_back(Entry{n.targets[i], std::move(part)});
    }
    return {};
  }

  Done count_iteration(std::size_t line) {
    if (++iterations_ > limits_.max_iterations) {
      return limit(line, fmt::format("more than {} loop iterations", limits_.max_iterations));
    }
    return {};
  }

  Done for_loop(const Node& n, std::string& out) {
    auto seq = eval(*n.expr);
    if (!seq) return std::unexpected(std::move(seq.error()));
    const Value iterable = std::move(*seq);  // stays put while the loop borrows from it
    auto all = items_of(iterable.borrow(), n.line);
    if (!all) return std::unexpected(std::move(all.error()));
    std::vector<Value> items;
    if (n.filter) {
      for (auto& item : *all) {
        auto counted = count_iteration(n.line);
        if (!counted) return counted;
        push_scope();
        auto bound = bind_targets(n, item);
        Result<Value> keep =
            bound ? eval(*n.filter) : Result<Value>(std::unexpected(bound.error()));
        // Judged before the scope goes: the filter's value may be borrowed from a loop variable.
        const bool kept = keep && truthy(*keep);
        pop_scope();
        if (!keep) return std::unexpected(std::move(keep.error()));
        if (kept) items.push_back(std::move(item));
      }
    } else {
      items = std::move(*all);
    }
    if (items.empty()) {
      push_scope();
      auto done = body(n.else_body, out);
      pop_scope();
      return done;
    }
    LoopState state;
    state.length = items.size();
    state.items = &items;
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto counted = count_iteration(n.line);
      if (!counted) return counted;
      state.index0 = i;
      push_scope();
      entries_.push_back(Entry{"loop", Value::loop(state)});
      auto bound = bind_targets(n, items[i]);
      auto done = bound ? body(n.bodies[0], out) : bound;
      pop_scope();
      if (!done) return done;
    }
    return {};
  }

  // --- expressions ---

  Result<Value> eval(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::Literal:
        return Value::ref(e.literal);
      case Expr::Kind::Name:
        return lookup(e.name);
      case Expr::Kind::Attr: {
        auto obj = eval(*e.operand);
        if (!obj) return obj;
        return attribute(*obj, e.name, e.line);
      }
      case Expr::Kind::Item:
        return item_expr(e);
      case Expr::Kind::Slice:
        return slice(e);
      case Expr::Kind::Neg:
      case Expr::Kind::Pos:
        return unary(e);
      case Expr::Kind::Not: {
        auto v = eval(*e.operand);
        if (!v) return v;
        return Value::owned(json(!truthy(*v)));
      }
      case Expr::Kind::And:
      case Expr::Kind::Or:
        return logical(e);
      case Expr::Kind::Binary:
        return binary(e);
      case Expr::Kind::Concat:
        return concat(e);
      case Expr::Kind::Compare:
        return comparison(e);
      case Expr::Kind::Cond:
        return conditional(e);
      case Expr::Kind::Filter:
        return filter(e);
      case Expr::Kind::Test:
        return test_expr(e);
      case Expr::Kind::Call:
        return global(e);
      case Expr::Kind::Method:
        return method(e);
      case Expr::Kind::CallValue:
        return call_value(e);
      case Expr::Kind::List:
        return list_display(e);
      case Expr::Kind::Dict:
        return dict_display(e);
    }
    return Value{};
  }

  Result<Value> item_expr(const Expr& e) {
    auto obj = eval(*e.operand);
    if (!obj) return obj;
    auto key = eval(*e.args[0]);
    if (!key) return key;
    return item(*obj, *key, e.line);
  }

  // `and` and `or` give back the operand that decided, unconverted.
  Result<Value> logical(const Expr& e) {
    auto left = eval(*e.operand);
    if (!left) return left;
    bool t = truthy(*left);
    if ((e.kind == Expr::Kind::And) != t) return left;
    return eval(*e.args[0]);
  }

  Result<Value> binary(const Expr& e) {
    auto left = eval(*e.operand);
    if (!left) return left;
    auto right = eval(*e.args[0]);
    if (!right) return right;
    return arithmetic(e.binary, *left, *right, e.line);
  }

  // The `~` operator: every operand as text, joined.
  Result<Value> concat(const Expr& e) {
    std::string s;
    for (const auto& a : e.args) {
      auto v = eval(*a);
      if (!v) return v;
      append_text(s, *v);
      auto ok = check_size(s.size(), e.line);
      if (!ok) return std::unexpected(ok.error());
    }
    return Value::owned(json(std::move(s)));
  }

  // The inline `x if c else y`.
  Result<Value> conditional(const Expr& e) {
    auto c = eval(*e.operand);
    if (!c) return c;
    if (truthy(*c)) return eval(*e.args[0]);
    if (e.args[1]) return eval(*e.args[1]);
    return undefined_hint(fmt::format(
        "the inline if-expression on line {} evaluated to false and no else section was "
        "defined",
        e.line));
  }

  Result<Value> test_expr(const Expr& e) {
    auto v = eval(*e.operand);
    if (!v) return v;
    auto r = run_test(e.test, *v, e.params.empty() ? nullptr : e.params[0].get(), e.line);
    if (!r) return std::unexpected(std::move(r.error()));
    return Value::owned(json(*r != e.negated));
  }

  // A call of a value that is not a method or a global: nothing of the context is callable.
  Result<Value> call_value(const Expr& e) {
    auto callee = eval(*e.operand);
    if (!callee) return callee;
    if (callee->is_undefined()) return undefined_use(e.line, *callee);
    return invalid(e.line, fmt::format("'{}' object is not callable", type_name(*callee)));
  }

  Result<Value> list_display(const Expr& e) {
    json list = json::array();
    for (const auto& a : e.args) {
      auto v = eval(*a);
      if (!v) return v;
      list.push_back(std::move(*v).into_json());
    }
    return Value::owned(std::move(list));
  }

  Result<Value> dict_display(const Expr& e) {
    json map = json::object();
    for (std::size_t i = 0; i < e.keys.size(); ++i) {
      auto k = eval(*e.keys[i]);
      if (!k) return k;
      auto v = eval(*e.args[i]);
      if (!v) return v;
      map[to_text(*k)] = std::move(*v).into_json();
    }
    return Value::owned(std::move(map));
  }

  Result<Value> loop_attribute(const Value& loop, std::string_view name, std::size_t line) {
    const LoopState& s = loop.loop_state();
    if (name == "index") return Value::owned(json(s.index0 + 1));
    if (name == "index0") return Value::owned(json(s.index0));
    if (name == "revindex") return Value::owned(json(s.length - s.index0));
    if (name == "revindex0") return Value::owned(json(s.length - s.index0 - 1));
    if (name == "first") return Value::owned(json(s.index0 == 0));
    if (name == "last") return Value::owned(json(s.index0 + 1 == s.length));
    if (name == "length") return Value::owned(json(s.length));
    if (name == "depth") return Value::owned(json(1));
    if (name == "depth0") return Value::owned(json(0));
    if (name == "previtem") {
      if (s.index0 == 0) return undefined_hint("there is no previous item");
      return (*s.items)[s.index0 - 1];
    }
    if (name == "nextitem") {
      if (s.index0 + 1 >= s.length) return undefined_hint("there is no next item");
      return (*s.items)[s.index0 + 1];
    }
    (void)line;
    return undefined_attr(loop, std::string(name));
  }

  Result<Value> attribute(const Value& obj, std::string_view name, std::size_t line) {
    if (obj.is_undefined()) return undefined_use(line, obj);
    if (obj.is_loop()) return loop_attribute(obj, name, line);
    const json& j = obj.get();
    if (j.is_object()) {
      auto it = j.find(name);
      if (it != j.end()) return obj.part(*it);
    }
    return undefined_attr(obj, std::string(name));
  }

  Result<Value> item(const Value& obj, const Value& key, std::size_t line) {
    if (obj.is_undefined()) return undefined_use(line, obj);
    if (key.is_undefined()) {
      return Value::undefined(Undefined{Undefined::Origin::Element, "Undefined", owner_text(obj)});
    }
    if (key.is_json() && key.get().is_string()) {
      const auto& name = key.get().get_ref<const std::string&>();
      if (obj.is_json() && obj.get().is_object()) {
        auto it = obj.get().find(name);
        if (it != obj.get().end()) return obj.part(*it);
        return undefined_attr(obj, name);
      }
      return attribute(obj, name, line);
    }
    if (obj.is_loop() || !key.is_json()) return undefined_element(obj, nullptr);
    const json& j = obj.get();
    auto index = index_of(key.get());
    if (index && (j.is_array() || j.is_string())) {
      if (j.is_array()) {
        auto n = static_cast<std::int64_t>(j.size());
        std::int64_t i = *index < 0 ? *index + n : *index;
        if (i >= 0 && i < n) return obj.part(j[static_cast<std::size_t>(i)]);
      } else {
        const auto& s = j.get_ref<const std::string&>();
        auto offsets = char_offsets(s);
        auto n = static_cast<std::int64_t>(offsets.size() - 1);
        std::int64_t i = *index < 0 ? *index + n : *index;
        if (i >= 0 && i < n) {
          auto at = static_cast<std::size_t>(i);
          return Value::owned(json(s.substr(offsets[at], offsets[at + 1] - offsets[at])));
        }
      }
    }
    return undefined_element(obj, key.get());
  }

  Result<std::optional<std::int64_t>> slice_bound(const ExprPtr& e, std::size_t line) {
    if (!e) return std::optional<std::int64_t>{};
    auto v = eval(*e);
    if (!v) return std::unexpected(std::move(v.error()));
    if (v->is_json() && v->get().is_null()) return std::optional<std::int64_t>{};
    if (v->is_json()) {
      if (auto i = index_of(v->get())) return std::optional<std::int64_t>(*i);
    }
    if (v->is_undefined()) return undefined_use(line, *v);
    return invalid(line, "slice indices must be integers or none");
  }

  Result<Value> slice(const Expr& e) {
    auto obj = eval(*e.operand);
    if (!obj) return obj;
    if (obj->is_undefined()) return undefined_use(e.line, *obj);
    auto start = slice_bound(e.args[0], e.line);
    if (!start) return std::unexpected(std::move(start.error()));
    auto stop = slice_bound(e.args[1], e.line);
    if (!stop) return std::unexpected(std::move(stop.error()));
    auto step_v = slice_bound(e.args[2], e.line);
    if (!step_v) return std::unexpected(std::move(step_v.error()));
    std::int64_t step = step_v->value_or(1);
    if (step == 0) return invalid(e.line, "slice step cannot be zero");
    if (!obj->is_json() || !(obj->get().is_array() || obj->get().is_string())) {
      return undefined_hint(fmt::format("{} cannot be sliced", owner_text(*obj)));
    }
    const json& j = obj->get();
    std::vector<std::size_t> offsets;
    std::int64_t n = 0;
    if (j.is_array()) {
      n = static_cast<std::int64_t>(j.size());
    } else {
      offsets = char_offsets(j.get_ref<const std::string&>());
      n = static_cast<std::int64_t>(offsets.size() - 1);
    }
    auto clamp = [&](std::optional<std::int64_t> v, std::int64_t fallback) {
      if (!v) return fallback;
      std::int64_t i = *v;
      if (i < 0) {
        i += n;
        if (i < 0) i = step < 0 ? -1 : 0;
      } else if (i >= n) {
        i = step < 0 ? n - 1 : n;
      }
      return i;
    };
    std::int64_t lo = clamp(*start, step < 0 ? n - 1 : 0);
    std::int64_t hi = clamp(*stop, step < 0 ? -1 : n);
    std::vector<std::size_t> picked;
    for (std::int64_t i = lo; step > 0 ? i < hi : i > hi; i += step) {
      picked.push_back(static_cast<std::size_t>(i));
    }
    if (j.is_array()) {
      json out = json::array();
      for (auto i : picked) out.push_back(j[i]);
      return Value::owned(std::move(out));
    }
    const auto& s = j.get_ref<const std::string&>();
    std::string out;
    for (auto i : picked) out += s.substr(offsets[i], offsets[i + 1] - offsets[i]);
    return Value::owned(json(std::move(out)));
  }

  Result<Value> unary(const Expr& e) {
    auto v = eval(*e.operand);
    if (!v) return v;
    if (v->is_undefined()) return undefined_use(e.line, *v);
    auto n = number_of(*v);
    if (!n) {
      return invalid(e.line, fmt::format("bad operand type for unary {}: '{}'",
                                         e.kind == Expr::Kind::Neg ? '-' : '+', type_name(*v)));
    }
    if (e.kind == Expr::Kind::Pos) {
      if (n->is_float) return Value::owned(json(n->d));
      return Value::owned(*integer_json(n->i));
    }
    if (n->is_float) return Value::owned(json(-n->d));
    auto r = integer_json(-n->i);
    if (!r) return invalid(e.line, "integer overflow");
    return Value::owned(std::move(*r));
  }

  Result<Value> integer_result(Wide v, std::size_t line) {
    auto r = integer_json(v);
    if (!r) return invalid(line, "integer overflow");
    return Value::owned(std::move(*r));
  }

  Result<Value> repeat(const Value& seq, Wide times, std::size_t line) {
    const json& j = seq.get();
    std::size_t count =
        times > 0 ? static_cast<std::size_t>(std::min<Wide>(times, kMaxListItems + 1)) : 0;
    if (j.is_string()) {
      const auto& s = j.get_ref<const std::string&>();
      if (!s.empty() && count > limits_.max_output_bytes / s.size()) {
        return limit(line, fmt::format("output exceeds {} bytes", limits_.max_output_bytes));
      }
      std::string out;
      out.reserve(s.size() * count);
      for (std::size_t i = 0; i < count; ++i) out += s;
      return Value::owned(json(std::move(out)));
    }
    if (!j.empty() && count > kMaxListItems / j.size()) {
      return limit(line, fmt::format("a list of more than {} items", kMaxListItems));
    }
    json out = json::array();
    for (std::size_t i = 0; i < count; ++i) {
      for (const auto& e : j) out.push_back(e);
    }
    return Value::owned(std::move(out));
  }

  Result<Value> arithmetic(BinaryOp op, const Value& a, const Value& b, std::size_t line) {
    if (a.is_undefined()) return undefined_use(line, a);
    if (b.is_undefined()) return undefined_use(line, b);
    auto x = number_of(a);
    auto y = number_of(b);
    if (x && y) return number_arithmetic(op, a, b, *x, *y, line);
    if (a.is_json() && b.is_json()) {
      if (op == BinaryOp::Add) {
        if (auto joined = joined_sequences(a, b, line)) return std::move(*joined);
      }
      if (op == BinaryOp::Mul) {
        const json& l = a.get();
        const json& r = b.get();
        if ((l.is_string() || l.is_array()) && y && !y->is_float) return repeat(a, y->i, line);
        if ((r.is_string() || r.is_array()) && x && !x->is_float) return repeat(b, x->i, line);
      }
    }
    return unsupported_operands(op, a, b, line);
  }

  static std::unexpected<Failure> unsupported_operands(BinaryOp op, const Value& a, const Value& b,
                                                       std::size_t line) {
    static constexpr std::string_view kSymbols[] = {"+", "-", "*", "/", "//", "%", "**"};
    return invalid(line, fmt::format("unsupported operand type(s) for {}: '{}' and '{}'",
                                     kSymbols[static_cast<int>(op)], type_name(a), type_name(b)));
  }

  // `+` of two texts or two lists; a text or a list with anything else is refused here. Nullopt
  // for other operands.
  std::optional<Result<Value>> joined_sequences(const Value& a, const Value& b, std::size_t line) {
    const json& l = a.get();
    const json& r = b.get();
    if (l.is_string() && r.is_string()) {
      std::string s = l.get<std::string>() + r.get_ref<const std::string&>();
      auto ok = check_size(s.size(), line);
      if (!ok) return std::unexpected(ok.error());
      return Value::owned(json(std::move(s)));
    }
    if (l.is_array() && r.is_array()) {
      if (l.size() + r.size() > kMaxListItems) {
        return limit(line, fmt::format("a list of more than {} items", kMaxListItems));
      }
      json out = l;
      for (const auto& e : r) out.push_back(e);
      return Value::owned(std::move(out));
    }
    if (l.is_string() || l.is_array()) {
      return invalid(line, fmt::format("can only concatenate {} (not \"{}\") to {}", type_name(a),
                                       type_name(b), type_name(a)));
    }
    return std::nullopt;
  }

  // Integers stay exact (an overflow is an error); a float on either side makes a float.
  Result<Value> number_arithmetic(BinaryOp op, const Value& a, const Value& b, const Number& x,
                                  const Number& y, std::size_t line) {
    bool floating = x.is_float || y.is_float;
    switch (op) {
      case BinaryOp::Add:
        if (floating) return Value::owned(json(x.as_double() + y.as_double()));
        return integer_result(x.i + y.i, line);
      case BinaryOp::Sub:
        if (floating) return Value::owned(json(x.as_double() - y.as_double()));
        return integer_result(x.i - y.i, line);
      case BinaryOp::Mul:
        if (floating) return Value::owned(json(x.as_double() * y.as_double()));
        {
          Wide product = 0;
          if (__builtin_mul_overflow(x.i, y.i, &product)) return invalid(line, "integer overflow");
          return integer_result(product, line);
        }
      case BinaryOp::Div:
        if (y.as_double() == 0) return invalid(line, "division by zero");
        return Value::owned(json(x.as_double() / y.as_double()));
      case BinaryOp::FloorDiv:
        return floor_division(x, y, floating, line);
      case BinaryOp::Mod:
        return modulo(x, y, floating, line);
      case BinaryOp::Pow:
        return power(x, y, floating, line);
    }
    return unsupported_operands(op, a, b, line);
  }

  // Rounds toward negative infinity, as Python does.
  Result<Value> floor_division(const Number& x, const Number& y, bool floating, std::size_t line) {
    if (floating) {
      if (y.as_double() == 0) return invalid(line, "division by zero");
      return Value::owned(json(std::floor(x.as_double() / y.as_double())));
    }
    if (y.i == 0) return invalid(line, "division by zero");
    Wide q = x.i / y.i;
    if ((x.i % y.i != 0) && ((x.i < 0) != (y.i < 0))) --q;
    return integer_result(q, line);
  }

  // The remainder takes the sign of the divisor, as in Python.
  Result<Value> modulo(const Number& x, const Number& y, bool floating, std::size_t line) {
    if (floating) {
      double d = y.as_double();
      if (d == 0) return invalid(line, "division by zero");
      double m = std::fmod(x.as_double(), d);
      if (m != 0 && ((m < 0) != (d < 0))) m += d;
      return Value::owned(json(m));
    }
    if (y.i == 0) return invalid(line, "division by zero");
    Wide m = x.i % y.i;
    if (m != 0 && ((m < 0) != (y.i < 0))) m += y.i;
    return integer_result(m, line);
  }

  // A negative or float exponent makes a float; otherwise the power is exact or overflows.
  Result<Value> power(const Number& x, const Number& y, bool floating, std::size_t line) {
    if (floating || y.i < 0) {
      double base = x.as_double();
      if (base == 0 && y.as_double() < 0) {
        return invalid(line, "zero cannot be raised to a negative power");
      }
      return Value::owned(json(std::pow(base, y.as_double())));
    }
    Wide result = 1;
    Wide base = x.i;
    for (Wide e = y.i; e > 0; --e) {
      if (__builtin_mul_overflow(result, base, &result) || result > (Wide{1} << 64) ||
          result < -(Wide{1} << 64)) {
        return invalid(line, "integer overflow");
      }
      if (result == 0 || result == 1) break;
    }
    if (result == 1 && base == -1 && (y.i % 2) == 1) result = -1;
    return integer_result(result, line);
  }

  Result<bool> contains(const Value& container, const Value& needle, std::size_t line) {
    if (container.is_undefined()) return false;
    if (container.is_loop()) return invalid(line, "argument of type 'loop' is not iterable");
    const json& c = container.get();
    if (c.is_string()) {
      if (!needle.is_json() || !needle.get().is_string()) {
        return invalid(line, fmt::format("'in <string>' requires string as left operand, not {}",
                                         type_name(needle)));
      }
      return c.get_ref<const std::string&>().find(needle.get().get_ref<const std::string&>()) !=
             std::string::npos;
    }
    if (c.is_array()) {
      for (const auto& e : c) {
        if (values_equal(Value::ref(e), needle)) return true;
      }
      return false;
    }
    if (c.is_object()) {
      return needle.is_json() && needle.get().is_string() &&
             c.contains(needle.get().get_ref<const std::string&>());
    }
    return invalid(line,
                   fmt::format("argument of type '{}' is not iterable", type_name(container)));
  }

  Result<bool> compare_op(CompareOp op, const Value& a, const Value& b, std::size_t line) {
    switch (op) {
      case CompareOp::Eq:
        return values_equal(a, b);
      case CompareOp::Ne:
        return !values_equal(a, b);
      case CompareOp::In:
        return contains(b, a, line);
      case CompareOp::NotIn: {
        auto r = contains(b, a, line);
        if (!r) return r;
        return !*r;
      }
      default:
        break;
    }
    static constexpr std::string_view kSymbols[] = {"==", "!=", "<", "<=", ">", ">="};
    if (a.is_undefined()) return undefined_use(line, a);
    if (b.is_undefined()) return undefined_use(line, b);
    auto c = compare_values(a, b, kSymbols[static_cast<int>(op)]);
    if (!c) return invalid(line, std::move(c.error()));
    switch (op) {
      case CompareOp::Lt:
        return *c < 0;
      case CompareOp::Le:
        return *c <= 0;
      case CompareOp::Gt:
        return *c > 0;
      case CompareOp::Ge:
        return *c >= 0;
      default:
        return false;
    }
  }

  Result<Value> comparison(const Expr& e) {
    auto left = eval(*e.operand);
    if (!left) return left;
    Value current = std::move(*left);
    for (std::size_t i = 0; i < e.args.size(); ++i) {
      auto right = eval(*e.args[i]);
      if (!right) return right;
      auto r = compare_op(e.compare_ops[i], current, *right, e.line);
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) return Value::owned(json(false));
      current = std::move(*right);
    }
    return Value::owned(json(true));
  }

  // --- tests ---

  Result<bool> run_test(TestId id, const Value& v, const Expr* arg_expr, std::size_t line) {
    Value arg;
    if (arg_expr) {
      auto a = eval(*arg_expr);
      if (!a) return std::unexpected(std::move(a.error()));
      arg = std::move(*a);
    }
    return test_value(id, v, arg, line);
  }

  Result<bool> test_value(TestId id, const Value& v, const Value& arg, std::size_t line) {
    const json* j = v.is_json() ? &v.get() : nullptr;
    switch (id) {
      case TestId::Defined:
        return !v.is_undefined();
      case TestId::Undefined:
        return v.is_undefined();
      case TestId::None:
        return j && j->is_null();
      case TestId::Boolean:
        return j && j->is_boolean();
      case TestId::True:
        return j && j->is_boolean() && j->get<bool>();
      case TestId::False:
        return j && j->is_boolean() && !j->get<bool>();
      case TestId::Integer:
        return j && is_integer(*j);
      case TestId::Float:
        return j && j->is_number_float();
      case TestId::Number:
        return j && is_numeric(*j);
      case TestId::String:
        return j && j->is_string();
      case TestId::Mapping:
        return j && j->is_object();
      case TestId::Sequence:
      case TestId::Iterable:
        return v.is_undefined() || (j && (j->is_string() || j->is_array() || j->is_object()));
      case TestId::Even:
      case TestId::Odd:
      case TestId::DivisibleBy: {
        Value divisor = id == TestId::DivisibleBy ? arg : Value::owned(json(2));
        auto m = arithmetic(BinaryOp::Mod, v, divisor, line);
        if (!m) return std::unexpected(std::move(m.error()));
        // Odd means a remainder of exactly one: 2.5 is neither odd nor even.
        if (id == TestId::Odd) return values_equal(*m, Value::owned(json(1)));
        return values_equal(*m, Value::owned(json(0)));
      }
      case TestId::Eq:
        return values_equal(v, arg);
      case TestId::Ne:
        return !values_equal(v, arg);
      case TestId::Lt:
        return compare_op(CompareOp::Lt, v, arg, line);
      case TestId::Le:
        return compare_op(CompareOp::Le, v, arg, line);
      case TestId::Gt:
        return compare_op(CompareOp::Gt, v, arg, line);
      case TestId::Ge:
        return compare_op(CompareOp::Ge, v, arg, line);
      case TestId::In:
        return contains(arg, v, line);
    }
    return false;
  }

  // --- filters ---

  struct Args {
    std::vector<Value> values;
    std::vector<bool> given;
    const Value& operator[](std::size_t i) const {
      static const Value absent;
      return i < values.size() ? values[i] : absent;
    }
    bool has(std::size_t i) const { return i < given.size() && given[i]; }
  };

  Result<Args> filter_args(const Expr& e) {
    Args args;
    for (const auto& p : e.params) {
      if (!p) {
        args.values.emplace_back();
        args.given.push_back(false);
        continue;
      }
      auto v = eval(*p);
      if (!v) return std::unexpected(std::move(v.error()));
      args.values.push_back(std::move(*v));
      args.given.push_back(true);
    }
    return args;
  }

  Result<std::optional<std::int64_t>> int_arg(const Args& a, std::size_t i, std::string_view what,
                                              std::size_t line) {
    if (!a.has(i) || (a[i].is_json() && a[i].get().is_null())) return std::optional<std::int64_t>{};
    if (a[i].is_json()) {
      if (auto v = index_of(a[i].get())) return std::optional<std::int64_t>(*v);
    }
    return invalid(line, fmt::format("{} must be an integer", what));
  }

  Result<std::string> text_arg(const Args& a, std::size_t i, std::string fallback) {
    if (!a.has(i)) return fallback;
    return to_text(a[i]);
  }

  // The attribute of an item named by a dotted path ("user.name"), or undefined.
  Result<Value> item_attribute(const Value& subject, const Value& path, std::size_t line) {
    Value current = subject;
    std::string p = to_text(path);
    std::size_t start = 0;
    while (true) {
      std::size_t dot = p.find('.', start);
      std::string part =
          p.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (current.is_undefined()) return current;
      Value key = Value::owned(json(part));
      bool digits = !part.empty() && std::all_of(part.begin(), part.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; });
      std::int64_t index = 0;
      if (digits && current.is_json() && current.get().is_array() &&
          std::from_chars(part.data(), part.data() + part.size(), index).ec == std::errc()) {
        key = Value::owned(json(index));
      }
      auto next = item(current, key, line);
      if (!next) return next;
      current = std::move(*next);
      if (dot == std::string::npos) return current;
      start = dot + 1;
    }
  }

  // One use of a filter: the expression it belongs to (which holds a map's inner filter and a
  // select's test), the filter, its input and arguments, and the line it stands on.
  struct FilterCall {
    const Expr& expr;
    FilterId id;
    const Value& input;
    const Args& args;
    std::size_t line;

    const json* json_input() const { return input.is_json() ? &input.get() : nullptr; }
  };

  Result<Value> filter(const Expr& e) {
    auto input = eval(*e.operand);
    if (!input) return input;
    auto args = filter_args(e);
    if (!args) return std::unexpected(std::move(args.error()));
    return apply_filter(e, e.filter, *input, *args, e.line);
  }

  Result<std::vector<Value>> sequence(const Value& v, std::size_t line) {
    return items_of(v, line);
  }

  Result<Value> apply_filter(const Expr& e, FilterId id, const Value& v, const Args& a,
                             std::size_t line) {
    // Each filter's function, in the order of FilterId.
    using FilterFn = Result<Value> (Renderer::*)(const FilterCall&);
    struct FilterEntry {
      FilterId id;
      FilterFn fn;  // the filter's function, or none for a text filter:
      std::string (*text_fn)(std::string_view) = nullptr;  // the input as text, changed by this
    };
    static constexpr FilterEntry kFilters[] = {
        {FilterId::Abs, &Renderer::abs_filter},
        {FilterId::Capitalize, nullptr, &capitalize_text},
        {FilterId::Default, &Renderer::default_filter},
        {FilterId::Escape, nullptr, &html_escape},
        {FilterId::First, &Renderer::first_last_filter},
        {FilterId::Float, &Renderer::float_filter},
        {FilterId::Int, &Renderer::int_filter},
        {FilterId::Items, &Renderer::items_filter},
        {FilterId::Join, &Renderer::join_filter},
        {FilterId::Last, &Renderer::first_last_filter},
        {FilterId::Length, &Renderer::length_filter},
        {FilterId::List, &Renderer::list_reverse_filter},
        {FilterId::Lower, nullptr, &lower_text},
        {FilterId::Map, &Renderer::map_filter},
        {FilterId::Max, &Renderer::ordered_filter},
        {FilterId::Min, &Renderer::ordered_filter},
        {FilterId::Reject, &Renderer::select_reject_filter},
        {FilterId::RejectAttr, &Renderer::select_reject_filter},
        {FilterId::Replace, &Renderer::replace_filter},
        {FilterId::Reverse, &Renderer::list_reverse_filter},
        {FilterId::Round, &Renderer::round_filter},
        {FilterId::Safe, &Renderer::string_filter},
        {FilterId::Select, &Renderer::select_reject_filter},
        {FilterId::SelectAttr, &Renderer::select_reject_filter},
        {FilterId::Sort, &Renderer::ordered_filter},
        {FilterId::String, &Renderer::string_filter},
        {FilterId::Sum, &Renderer::sum_filter},
        {FilterId::Title, nullptr, &title_text},
        {FilterId::ToJson, &Renderer::tojson_filter},
        {FilterId::Trim, &Renderer::trim_filter},
        {FilterId::Truncate, &Renderer::truncate_filter},
        {FilterId::Unique, &Renderer::ordered_filter},
        {FilterId::Upper, nullptr, &upper_text},
        {FilterId::UrlEncode, &Renderer::urlencode_filter},
    };
    static_assert(std::size(kFilters) == static_cast<std::size_t>(FilterId::UrlEncode) + 1);
    static_assert([] {
      for (std::size_t i = 0; i < std::size(kFilters); ++i)
        if (static_cast<std::size_t>(kFilters[i].id) != i) return false;
      return true;
    }());
    const FilterEntry& entry = kFilters[static_cast<std::size_t>(id)];
    if (entry.text_fn) return Value::owned(json(entry.text_fn(to_text(v))));
    return (this->*entry.fn)(FilterCall{.expr = e, .id = id, .input = v, .args = a, .line = line});
  }

  // --- filters: one function each (a few share one, told apart by the call's id) ---

  Result<Value> abs_filter(const FilterCall& call) {
    const Value& v = call.input;
    const std::size_t line = call.line;
    auto n = number_of(v);
    if (!n) return invalid(line, fmt::format("bad operand type for abs(): '{}'", type_name(v)));
    if (n->is_float) return Value::owned(json(std::fabs(n->d)));
    return integer_result(n->i < 0 ? -n->i : n->i, line);
  }

  Result<Value> default_filter(const FilterCall& call) {
    const Value& v = call.input;
    const Args& a = call.args;
    bool use_default = v.is_undefined() || (a.has(1) && truthy(a[1]) && !truthy(v));
    if (!use_default) return v;
    if (a.has(0)) return a[0];
    return Value::owned(json(""));
  }

  Result<Value> first_last_filter(const FilterCall& call) {
    const FilterId id = call.id;
    const Value& v = call.input;
    const std::size_t line = call.line;
    if (v.is_undefined()) return v;
    auto items = sequence(v, line);
    if (!items) return std::unexpected(std::move(items.error()));
    if (items->empty()) {
      return undefined_hint(id == FilterId::First ? "No first item, sequence was empty."
                                                  : "No last item, sequence was empty.");
    }
    return id == FilterId::First ? items->front() : items->back();
  }

  Result<Value> float_filter(const FilterCall& call) {
    const Value& v = call.input;
    const Args& a = call.args;
    const std::size_t line = call.line;
    const json* j = call.json_input();
    if (v.is_undefined()) return undefined_use(line, v);
    double fallback = 0.0;
    if (a.has(0)) {
      auto n = number_of(a[0]);
      if (n) fallback = n->as_double();
    }
    if (auto n = number_of(v)) return Value::owned(json(n->as_double()));
    if (j && j->is_string()) {
      if (auto d = parse_float(j->get_ref<const std::string&>())) return Value::owned(json(*d));
    }
    if (a.has(0)) return a[0];
    return Value::owned(json(fallback));
  }

  Result<Value> int_filter(const FilterCall& call) {
    const Value& v = call.input;
    const Args& a = call.args;
    const std::size_t line = call.line;
    const json* j = call.json_input();
    if (v.is_undefined()) return undefined_use(line, v);
    auto base = int_arg(a, 1, "base", line);
    if (!base) return std::unexpected(std::move(base.error()));
    if (auto n = number_of(v)) {
      if (!n->is_float) return integer_result(n->i, line);
      if (std::isfinite(n->d) && std::fabs(n->d) < 1.8e19) {
        return integer_result(static_cast<Wide>(std::trunc(n->d)), line);
      }
    }
    if (j && j->is_string()) {
      const auto& s = j->get_ref<const std::string&>();
      if (auto i = parse_int(s, base->value_or(10))) return integer_result(*i, line);
      if (auto d = parse_float(s); d && std::isfinite(*d) && std::fabs(*d) < 1.8e19) {
        return integer_result(static_cast<Wide>(std::trunc(*d)), line);
      }
    }
    if (a.has(0)) return a[0];
    return Value::owned(json(0));
  }

  Result<Value> items_filter(const FilterCall& call) {
    const Value& v = call.input;
    const std::size_t line = call.line;
    const json* j = call.json_input();
    if (v.is_undefined()) return Value::owned(json::array());
    if (!j || !j->is_object()) {
      return invalid(line, "can only get item pairs from a mapping");
    }
    json out = json::array();
    for (auto it = j->begin(); it != j->end(); ++it) out.push_back(json::array({it.key(), *it}));
    return Value::owned(std::move(out));
  }

  Result<Value> join_filter(const FilterCall& call) {
    const Value& v = call.input;
    const Args& a = call.args;
    const std::size_t line = call.line;
    auto items = sequence(v, line);
    if (!items) return std::unexpected(std::move(items.error()));
    std::string sep = a.has(0) ? to_text(a[0]) : "";
    std::string out;
    bool first = true;
    for (const auto& item : *items) {
      if (!first) out += sep;
      first = false;
      if (a.has(1)) {
        auto attr = item_attribute(item, a[1], line);
        if (!attr) return attr;
        append_text(out, *attr);
      } else {
        append_text(out, item);
      }
      auto ok = check_size(out.size(), line);
      if (!ok) return std::unexpected(ok.error());
    }
    return Value::owned(json(std::move(out)));
  }

  Result<Value> length_filter(const FilterCall& call) {
    const Value& v = call.input;
    const std::size_t line = call.line;
    const json* j = call.json_input();
    if (v.is_undefined()) return Value::owned(json(0));
    if (j && j->is_string()) {
      return Value::owned(json(char_count(j->get_ref<const std::string&>())));
    }
    if (j && (j->is_array() || j->is_object())) return Value::owned(json(j->size()));
    if (v.is_loop()) return Value::owned(json(v.loop_state().length));
    return invalid(line, fmt::format("object of type '{}' has no len()", type_name(v)));
  }

  Result<Value> list_reverse_filter(const FilterCall& call) {
    const FilterId id = call.id;
    const Value& v = call.input;
    const std::size_t line = call.line;
    const json* j = call.json_input();
    if (id == FilterId::Reverse && j && j->is_string()) {
      auto items = sequence(v, line);
      std::string out;
      for (auto it = items->rbegin(); it != items->rend(); ++it)
        out += it->get().get<std::string>();
      return Value::owned(json(std::move(out)));
    }
    auto items = sequence(v, line);
    if (!items) return std::unexpected(std::move(items.error()));
    json out = json::array();
    for (auto& item : *items) out.push_back(std::move(item).into_json());
    if (id == FilterId::Reverse) std::reverse(out.begin(), out.end());
    return Value::owned(std::move(out));
  }

  Result<Value> map_filter(const FilterCall& call) {
    const Expr& e = call.expr;
    const Value& v = call.input;
    const Args& a = call.args;
    const std::size_t line = call.line;
    auto items = sequence(v, line);
    if (!items) return std::unexpected(std::move(items.error()));
    json out = json::array();
    for (const auto& item : *items) {
      Value mapped;
      if (e.inner_filter) {
        Args none;
        auto r = apply_filter(e, *e.inner_filter, item, none, line);
        if (!r) return r;
        mapped = std::move(*r);
      } else {
        auto r = item_attribute(item, a[1], line);
        if (!r) return r;
        mapped = std::move(*r);
        if (mapped.is_undefined() && a.has(2)) mapped = a[2];
      }
      out.push_back(std::move(mapped).into_json());
    }
    return Value::owned(std::move(out));
  }

  Result<Value> select_reject_filter(const FilterCall& call) {
    const Expr& e = call.expr;
    const FilterId id = call.id;
    const Value& v = call.input;
    const Args& a = call.args;
    const std::size_t line = call.line;
    bool by_attr = id == FilterId::SelectAttr || id == FilterId::RejectAttr;
    bool keep_when = id == FilterId::Select || id == FilterId::SelectAttr;
    auto items = sequence(v, line);
    if (!items) return std::unexpected(std::move(items.error()));
    json out = json::array();
    for (auto& item : *items) {
      Value subject = item;
      if (by_attr) {
        auto r = item_attribute(item, a[0], line);
        if (!r) return r;
        subject = std::move(*r);
      }
      bool pass = false;
      if (e.inner_test) {
        const Value& arg = by_attr ? a[2] : a[1];
        auto r = test_value(*e.inner_test, subject, arg, line);
        if (!r) return std::unexpected(std::move(r.error()));
        pass = *r;
      } else {
        pass = truthy(subject);
      }
      if (pass == keep_when) out.push_back(std::move(item).into_json());
    }
    return Value::owned(std::move(out));
  }

  Result<Value> ordered_filter(const FilterCall& call) {
    const FilterId id = call.id;
    const Value& v = call.input;
    const Args& a = call.args;
    const std::size_t line = call.line;
    return ordered(id, v, a, line);
  }

  Result<Value> replace_filter(const FilterCall& call) {
    const Value& v = call.input;
    const Args& a = call.args;
    const std::size_t line = call.line;
    auto count = int_arg(a, 2, "count", line);
    if (!count) return std::unexpected(std::move(count.error()));
    std::string s = to_text(v);
    std::string from = to_text(a[0]);
    std::string to = to_text(a[1]);
    // The result is at most this long; refuse before building what could not be kept.
    std::size_t pieces = from.empty() ? char_count(s) + 1 : s.size() / from.size();
    if (to.size() > from.size() && pieces > 0 &&
        (to.size() - from.size()) >
            (limits_.max_output_bytes - std::min(limits_.max_output_bytes, s.size())) / pieces) {
      return limit(line, fmt::format("output exceeds {} bytes", limits_.max_output_bytes));
    }
    return Value::owned(json(replace_text(s, from, to, count->value_or(-1))));
  }

  Result<Value> round_filter(const FilterCall& call) {
    const Value& v = call.input;
    const Args& a = call.args;
    const std::size_t line = call.line;
    auto n = number_of(v);
    if (!n)
      return invalid(line, fmt::format("type {} doesn't define __round__ method", type_name(v)));
    auto precision = int_arg(a, 0, "precision", line);
    if (!precision) return std::unexpected(std::move(precision.error()));
    std::string method = a.has(1) ? to_text(a[1]) : "common";
    if (method != "common" && method != "ceil" && method != "floor") {
      return invalid(line, "method must be common, ceil or floor");
    }
    int digits = static_cast<int>(std::clamp<std::int64_t>(precision->value_or(0), -300, 300));
    double d = n->as_double();
    if (method == "common" && !n->is_float && digits >= 0) return integer_result(n->i, line);
    if (method == "common") {
      if (digits >= 0) {
        auto text = fmt::format("{:.{}f}", d, digits);
        return Value::owned(json(std::strtod(text.c_str(), nullptr)));
      }
      double scale = std::pow(10.0, -digits);
      return Value::owned(json(std::nearbyint(d / scale) * scale));
    }
    double scale = std::pow(10.0, digits);
    double r = method == "ceil" ? std::ceil(d * scale) : std::floor(d * scale);
    return Value::owned(json(r / scale));
  }

  Result<Value> string_filter(const FilterCall& call) {
    const Value& v = call.input;
    const json* j = call.json_input();
    if (j && j->is_string()) return v;
    return Value::owned(json(to_text(v)));
  }

  Result<Value> sum_filter(const FilterCall& call) {
    const Value& v = call.input;
    const Args& a = call.args;
    const std::size_t line = call.line;
    auto items = sequence(v, line);
    if (!items) return std::unexpected(std::move(items.error()));
    Value total = a.has(1) ? a[1] : Value::owned(json(0));
    for (const auto& item : *items) {
      Value term = item;
      if (a.has(0)) {
        auto r = item_attribute(item, a[0], line);
        if (!r) return r;
        term = std::move(*r);
      }
      auto r = arithmetic(BinaryOp::Add, total, term, line);
      if (!r) return r;
      total = std::move(*r);
    }
    return total;
  }

  Result<Value> tojson_filter(const FilterCall& call) {
    const Value& v = call.input;
    const Args& a = call.args;
    const std::size_t line = call.line;
    if (v.is_undefined()) return invalid(line, "Object of type Undefined is not JSON serializable");
    if (v.is_loop()) return invalid(line, "Object of type loop is not JSON serializable");
    auto indent = int_arg(a, 0, "indent", line);
    if (!indent) return std::unexpected(std::move(indent.error()));
    int width = static_cast<int>(std::clamp<std::int64_t>(indent->value_or(0), 0, 64));
    std::string out = html_safe_json(v.get(), width);
    auto ok = check_size(out.size(), line);
    if (!ok) return std::unexpected(ok.error());
    return Value::owned(json(std::move(out)));
  }

  Result<Value> trim_filter(const FilterCall& call) {
    const Value& v = call.input;
    const Args& a = call.args;
    std::optional<std::string> chars;
    if (a.has(0) && !(a[0].is_json() && a[0].get().is_null())) chars = to_text(a[0]);
    return Value::owned(json(strip_chars(to_text(v), chars, true, true)));
  }

  Result<Value> truncate_filter(const FilterCall& call) {
    const Value& v = call.input;
    const Args& a = call.args;
    const std::size_t line = call.line;
    return truncate(v, a, line);
  }

  Result<Value> urlencode_filter(const FilterCall& call) {
    const Value& v = call.input;
    const std::size_t line = call.line;
    const json* j = call.json_input();
    std::string out;
    if (j && j->is_object()) {
      bool first = true;
      for (auto it = j->begin(); it != j->end(); ++it) {
        if (!first) out += '&';
        first = false;
        append_url_quoted(out, it.key(), true);
        out += '=';
        append_url_quoted(out, to_text(Value::ref(*it)), true);
      }
    } else if (j && j->is_array()) {
      bool first = true;
      for (const auto& pair : *j) {
        if (!pair.is_array() || pair.size() != 2) {
          return invalid(line, "urlencode takes a map, a list of pairs or a single value");
        }
        if (!first) out += '&';
        first = false;
        append_url_quoted(out, to_text(Value::ref(pair[0])), true);
        out += '=';
        append_url_quoted(out, to_text(Value::ref(pair[1])), true);
      }
    } else {
      append_url_quoted(out, to_text(v), false);
    }
    return Value::owned(json(std::move(out)));
  }

  static std::optional<double> parse_float(std::string_view s) {
    std::string t(strip_chars(s, std::nullopt, true, true));
    std::string cleaned;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '_' && i > 0 && i + 1 < t.size() &&
          std::isdigit(static_cast<unsigned char>(t[i - 1])) &&
          std::isdigit(static_cast<unsigned char>(t[i + 1]))) {
        continue;
      }
      cleaned += t[i];
    }
    if (cleaned.empty()) return std::nullopt;
    std::string lower = util::to_lower_ascii(cleaned);
    std::string_view body = lower;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      body.remove_prefix(1);
    }
    if (body == "inf" || body == "infinity") return negative ? -INFINITY : INFINITY;
    if (body == "nan") return NAN;
    for (char c : body) {
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' ||
            c == '-')) {
        return std::nullopt;
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
    if (p != body.data() + body.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range) d = std::strtod(std::string(body).c_str(), nullptr);
    return negative ? -d : d;
  }

  static std::optional<Wide> parse_int(std::string_view s, std::int64_t base) {
    std::string t(strip_chars(s, std::nullopt, true, true));
    std::string_view body = t;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      body.remove_prefix(1);
    }
    auto prefixed = [&](char p) {
      return body.size() > 2 && body[0] == '0' && (body[1] == p || body[1] == p - 32);
    };
    if ((base == 16 && prefixed('x')) || (base == 8 && prefixed('o')) ||
        (base == 2 && prefixed('b'))) {
      body.remove_prefix(2);
    }
    if (base < 2 || base > 36 || body.empty()) return std::nullopt;
    Wide v = 0;
    bool last_digit = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
      char c = body[i];
      if (c == '_' && last_digit && i + 1 < body.size()) {
        last_digit = false;
        continue;
      }
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'z' ? c - 'a' + 10
              : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                     : 99;
      if (d >= base) return std::nullopt;
      v = v * base + d;
      if (v > (Wide{1} << 65)) return std::nullopt;
      last_digit = true;
    }
    if (!last_digit) return std::nullopt;
    return negative ? -v : v;
  }

  Result<Value> truncate(const Value& v, const Args& a, std::size_t line) {
    if (v.is_undefined()) return v;
    auto length = int_arg(a, 0, "length", line);
    if (!length) return std::unexpected(std::move(length.error()));
    auto leeway = int_arg(a, 3, "leeway", line);
    if (!leeway) return std::unexpected(std::move(leeway.error()));
    bool killwords = a.has(1) && truthy(a[1]);
    std::string end = a.has(2) ? to_text(a[2]) : "...";
    std::int64_t len = length->value_or(255);
    std::int64_t lee = leeway->value_or(5);
    auto end_len = static_cast<std::int64_t>(char_count(end));
    if (len < end_len)
      return invalid(line, fmt::format("expected length >= {}, got {}", end_len, len));
    if (lee < 0) return invalid(line, fmt::format("expected leeway >= 0, got {}", lee));
    std::string s = to_text(v);
    auto offsets = char_offsets(s);
    auto n = static_cast<std::int64_t>(offsets.size() - 1);
    if (Wide{n} <= Wide{len} + lee) return Value::owned(json(std::move(s)));
    std::string head = s.substr(0, offsets[static_cast<std::size_t>(len - end_len)]);
    if (!killwords) {
      std::size_t space = head.rfind(' ');
      if (space != std::string::npos) head.resize(space);
    }
    return Value::owned(json(head + end));
  }

  // sort, unique, min and max: items ordered by value, text without regard to case unless
  // case_sensitive, or by an attribute.
  Result<Value> ordered(FilterId id, const Value& v, const Args& a, std::size_t line) {
    bool is_sort = id == FilterId::Sort;
    std::size_t case_arg = is_sort ? 1 : 0;
    std::size_t attr_arg = is_sort ? 2 : 1;
    bool case_sensitive = a.has(case_arg) && truthy(a[case_arg]);
    bool reverse = is_sort && a.has(0) && truthy(a[0]);
    auto items = sequence(v, line);
    if (!items) return std::unexpected(std::move(items.error()));
    std::vector<std::pair<Value, Value>> keyed;  // (key, item)
    for (auto& item : *items) {
      Value key = item;
      if (a.has(attr_arg)) {
        auto r = item_attribute(item, a[attr_arg], line);
        if (!r) return r;
        key = std::move(*r);
      }
      if (!case_sensitive && key.is_json() && key.get().is_string()) {
        key = Value::owned(json(lower_text(key.get().get_ref<const std::string&>())));
      }
      keyed.emplace_back(std::move(key), std::move(item));
    }
    std::optional<Failure> failure;
    auto less = [&](const std::pair<Value, Value>& x, const std::pair<Value, Value>& y) {
      if (failure) return false;
      auto r = compare_op(CompareOp::Lt, x.first, y.first, line);
      if (!r) {
        failure = r.error();
        return false;
      }
      return *r;
    };
    if (id == FilterId::Unique) {
      // Keys that compare equal share one canonical text: numbers (booleans too) by value.
      auto canonical = [](const Value& k) {
        if (!k.is_json()) return std::string("u");
        const json& j = k.get();
        if (is_numeric(j)) {
          long double n = j.is_boolean() ? (j.get<bool>() ? 1 : 0)
                          : j.is_number_unsigned()
                              ? static_cast<long double>(j.get<std::uint64_t>())
                          : j.is_number_integer() ? static_cast<long double>(j.get<std::int64_t>())
                                                  : static_cast<long double>(j.get<double>());
          return fmt::format("n{}", n);
        }
        // Appended, not "j" + j.dump(): GCC 12 at -O3 sees a false overlap in that operator.
        std::string text = "j";
        text += j.dump();
        return text;
      };
      json out = json::array();
      std::unordered_set<std::string> seen;
      for (auto& [key, item] : keyed) {
        if (!seen.insert(canonical(key)).second) continue;
        out.push_back(std::move(item).into_json());
      }
      return Value::owned(std::move(out));
    }
    if (id == FilterId::Max || id == FilterId::Min) {
      if (keyed.empty()) return undefined_hint("No aggregated item, sequence was empty.");
      std::size_t best = 0;
      for (std::size_t i = 1; i < keyed.size(); ++i) {
        bool better =
            id == FilterId::Max ? less(keyed[best], keyed[i]) : less(keyed[i], keyed[best]);
        if (failure) return std::unexpected(*failure);
        if (better) best = i;
      }
      return keyed[best].second;
    }
    if (reverse) {
      std::stable_sort(keyed.begin(), keyed.end(),
                       [&](const auto& x, const auto& y) { return less(y, x); });
    } else {
      std::stable_sort(keyed.begin(), keyed.end(), less);
    }
    if (failure) return std::unexpected(*failure);
    json out = json::array();
    for (auto& [key, item] : keyed) out.push_back(std::move(item).into_json());
    return Value::owned(std::move(out));
  }

  // --- calls ---

  Result<Value> global(const Expr& e) {
    std::vector<Value> args;
    for (const auto& a : e.arguments) {
      auto v = eval(*a.value);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    if (e.global == GlobalId::Dict) {
      json out = json::object();
      for (std::size_t i = 0; i < args.size(); ++i)
        out[e.arguments[i].name] = std::move(args[i]).into_json();
      return Value::owned(std::move(out));
    }
    std::int64_t bounds[3] = {0, 0, 1};
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].is_undefined()) return undefined_use(e.line, args[i]);
      auto n = args[i].is_json() ? index_of(args[i].get()) : std::nullopt;
      if (!n) {
        return invalid(e.line, fmt::format("'{}' object cannot be interpreted as an integer",
                                           type_name(args[i])));
      }
      bounds[args.size() == 1 ? 1 : i] = *n;
    }
    auto [start, stop, step] = bounds;
    if (step == 0) return invalid(e.line, "range() arg 3 must not be zero");
    Wide count = 0;
    if (step > 0 && stop > start) count = (Wide{stop} - start + step - 1) / step;
    if (step < 0 && stop < start) count = (Wide{start} - stop - step - 1) / -step;
    if (count > static_cast<Wide>(kMaxListItems)) {
      return limit(e.line, fmt::format("range() of more than {} items", kMaxListItems));
    }
    json out = json::array();
    for (Wide i = 0; i < count; ++i) out.push_back(static_cast<std::int64_t>(start + i * step));
    return Value::owned(std::move(out));
  }

  // One method call on a defined value: the value, its evaluated arguments and the checks
  // every method shares.
  struct MethodCall {
    const Expr& e;
    const Value& obj;
    std::vector<Value> args;

    const std::string& name() const { return e.name; }

    Done arity(std::size_t lo, std::size_t hi) const {
      if (args.size() < lo || args.size() > hi) {
        return invalid(e.line,
                       fmt::format("{}() takes {} argument{}, {} given", name(),
                                   lo == hi ? std::to_string(lo) : fmt::format("{} to {}", lo, hi),
                                   hi == 1 ? "" : "s", args.size()));
      }
      return {};
    }

    Result<std::string> text_arg(std::size_t i) const {
      if (!args[i].is_json() || !args[i].get().is_string()) {
        return invalid(
            e.line, fmt::format("{}() argument must be str, not {}", name(), type_name(args[i])));
      }
      return args[i].get().get<std::string>();
    }

    // Whether argument `i` is given and not none.
    bool has_arg(std::size_t i) const {
      return args.size() > i && !(args[i].is_json() && args[i].get().is_null());
    }
  };
  // What a method step returns: nullopt where the value has no method of that name.
  using MethodResult = std::optional<Result<Value>>;

  Result<Value> method(const Expr& e) {
    auto obj = eval(*e.operand);
    if (!obj) return obj;
    std::vector<Value> args;
    for (const auto& a : e.arguments) {
      if (!a.name.empty()) {
        return invalid(e.line, fmt::format("{}() takes no named arguments", e.name));
      }
      auto v = eval(*a.value);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    if (obj->is_undefined()) return undefined_use(e.line, *obj);
    const MethodCall call{.e = e, .obj = *obj, .args = std::move(args)};
    MethodResult done;
    if (obj->is_loop())
      done = loop_method(call);
    else if (obj->get().is_object())
      done = map_method(call);
    else if (obj->get().is_string())
      done = string_method(call);
    if (done) return std::move(*done);
    Value missing = undefined_attr(*obj, e.name);
    return undefined_use(e.line, missing);
  }

  static MethodResult loop_method(const MethodCall& call) {
    if (call.name() != "cycle") return std::nullopt;
    if (call.args.empty()) return invalid(call.e.line, "no items for cycling given");
    return call.args[call.obj.loop_state().index0 % call.args.size()];
  }

  static MethodResult map_method(const MethodCall& call) {
    const json& map = call.obj.get();
    const std::string& m = call.name();
    if (m == "items" || m == "keys" || m == "values") {
      auto ok = call.arity(0, 0);
      if (!ok) return std::unexpected(ok.error());
      json out = json::array();
      for (auto it = map.begin(); it != map.end(); ++it) {
        if (m == "items") out.push_back(json::array({it.key(), *it}));
        if (m == "keys") out.push_back(it.key());
        if (m == "values") out.push_back(*it);
      }
      return Value::owned(std::move(out));
    }
    if (m == "get") {
      auto ok = call.arity(1, 2);
      if (!ok) return std::unexpected(ok.error());
      const auto& args = call.args;
      if (args[0].is_json() && args[0].get().is_string()) {
        auto it = map.find(args[0].get().get_ref<const std::string&>());
        if (it != map.end()) return call.obj.part(*it);
      }
      return args.size() > 1 ? args[1] : Value::owned(json(nullptr));
    }
    if (map.contains(m)) {
      return invalid(call.e.line,
                     fmt::format("'{}' object is not callable", type_name(call.obj.part(map[m]))));
    }
    return std::nullopt;
  }

  MethodResult string_method(const MethodCall& call) {
    const std::string& m = call.name();
    if (m == "lower" || m == "upper" || m == "title" || m == "capitalize") return case_method(call);
    if (m == "strip" || m == "lstrip" || m == "rstrip") return strip_method(call);
    if (m == "startswith" || m == "endswith") return affix_method(call);
    if (m == "replace") return replace_method(call);
    if (m == "split") return split_method(call);
    return std::nullopt;
  }

  static Result<Value> case_method(const MethodCall& call) {
    auto ok = call.arity(0, 0);
    if (!ok) return std::unexpected(ok.error());
    const std::string& s = call.obj.get().get_ref<const std::string&>();
    const std::string& m = call.name();
    if (m == "lower") return Value::owned(json(lower_text(s)));
    if (m == "upper") return Value::owned(json(upper_text(s)));
    if (m == "title") return Value::owned(json(title_text(s)));
    return Value::owned(json(capitalize_text(s)));
  }

  static Result<Value> strip_method(const MethodCall& call) {
    auto ok = call.arity(0, 1);
    if (!ok) return std::unexpected(ok.error());
    std::optional<std::string> chars;
    if (call.has_arg(0)) {
      auto t = call.text_arg(0);
      if (!t) return std::unexpected(t.error());
      chars = *t;
    }
    const std::string& m = call.name();
    return Value::owned(json(strip_chars(call.obj.get().get_ref<const std::string&>(), chars,
                                         m != "rstrip", m != "lstrip")));
  }

  // startswith and endswith: one text or a list of them.
  static Result<Value> affix_method(const MethodCall& call) {
    auto ok = call.arity(1, 1);
    if (!ok) return std::unexpected(ok.error());
    const std::string& m = call.name();
    const Value& given = call.args[0];
    std::vector<std::string> options;
    if (given.is_json() && given.get().is_array()) {
      for (const auto& o : given.get()) {
        if (!o.is_string())
          return invalid(call.e.line, fmt::format("{}() takes str or a list of str", m));
        options.push_back(o.get<std::string>());
      }
    } else {
      auto t = call.text_arg(0);
      if (!t) return std::unexpected(t.error());
      options.push_back(*t);
    }
    const std::string& s = call.obj.get().get_ref<const std::string&>();
    for (const auto& o : options) {
      bool hit = m == "startswith" ? s.starts_with(o) : s.ends_with(o);
      if (hit) return Value::owned(json(true));
    }
    return Value::owned(json(false));
  }

  Result<Value> replace_method(const MethodCall& call) {
    auto ok = call.arity(2, 3);
    if (!ok) return std::unexpected(ok.error());
    auto from = call.text_arg(0);
    if (!from) return std::unexpected(from.error());
    auto to = call.text_arg(1);
    if (!to) return std::unexpected(to.error());
    const auto& args = call.args;
    std::int64_t count = -1;
    if (args.size() > 2) {
      auto c = args[2].is_json() ? index_of(args[2].get()) : std::nullopt;
      if (!c) return invalid(call.e.line, "replace() count must be an integer");
      count = *c;
    }
    std::string out = replace_text(call.obj.get().get_ref<const std::string&>(), *from, *to, count);
    auto size_ok = check_size(out.size(), call.e.line);
    if (!size_ok) return std::unexpected(size_ok.error());
    return Value::owned(json(std::move(out)));
  }

  static Result<Value> split_method(const MethodCall& call) {
    auto ok = call.arity(0, 2);
    if (!ok) return std::unexpected(ok.error());
    std::optional<std::string> sep;
    if (call.has_arg(0)) {
      auto t = call.text_arg(0);
      if (!t) return std::unexpected(t.error());
      if (t->empty()) return invalid(call.e.line, "empty separator");
      sep = *t;
    }
    const auto& args = call.args;
    std::int64_t max = -1;
    if (args.size() > 1) {
      auto c = args[1].is_json() ? index_of(args[1].get()) : std::nullopt;
      if (!c) return invalid(call.e.line, "split() maxsplit must be an integer");
      max = *c;
    }
    return Value::owned(split_text(call.obj.get().get_ref<const std::string&>(), sep, max));
  }

  static json split_text(std::string_view s, const std::optional<std::string>& sep,
                         std::int64_t max) {
    json out = json::array();
    std::int64_t splits = 0;
    if (sep) {
      std::size_t pos = 0;
      while (max < 0 || splits < max) {
        std::size_t hit = s.find(*sep, pos);
        if (hit == std::string_view::npos) break;
        out.push_back(std::string(s.substr(pos, hit - pos)));
        pos = hit + sep->size();
        ++splits;
      }
      out.push_back(std::string(s.substr(pos)));
      return out;
    }
    // Runs of white space separate; none at either end.
    auto offsets = char_offsets(s);
    std::size_t n = offsets.size() - 1;
    auto space = [&](std::size_t i) {
      std::size_t p = offsets[i];
      return is_python_space(util::decode_utf8(s, p));
    };
    std::size_t i = 0;
    while (i < n) {
      while (i < n && space(i)) ++i;
      if (i >= n) break;
      if (max >= 0 && splits >= max) {
        std::size_t end = n;
        while (end > i && space(end - 1)) --end;
        out.push_back(std::string(s.substr(offsets[i], offsets[end] - offsets[i])));
        break;
      }
      std::size_t start = i;
      while (i < n && !space(i)) ++i;
      out.push_back(std::string(s.substr(offsets[start], offsets[i] - offsets[start])));
      ++splits;
    }
    return out;
  }

  const json& context_;
  const TemplateLimits& limits_;
  std::deque<Entry> entries_;
  std::vector<std::size_t> scope_starts_;
  std::size_t iterations_ = 0;
};

}  // namespace

std::expected<std::string, TemplateError> render_program(const Program& program,
                                                         const json& context,
                                                         const TemplateLimits& limits) {
  if (!context.is_object() && !context.is_null()) {
    return std::unexpected(TemplateError{.kind = TemplateError::Kind::Invalid,
                                         .message = "the context must be a map of variables",
                                         .template_name = program.name,
                                         .line = 0});
  }
  Renderer renderer(context, limits);
  std::string out;
  auto done = renderer.body(program.body, out);
  if (!done) {
    return std::unexpected(TemplateError{.kind = done.error().kind,
                                         .message = std::move(done.error().message),
                                         .template_name = program.name,
                                         .line = done.error().line});
  }
  return out;
}

}  // namespace velk::text_template::detail
