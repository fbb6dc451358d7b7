// The renderer of compiled templates: walks the statement tree with a stack of scopes over the
// context, evaluating expressions to values.

#include "text_template/text_template_render_internal.hpp"

namespace velk::text_template::detail::render {

// Searches the bindings from newest to oldest, so an inner scope's name shadows an outer one. Only
// then does it fall back to the context, and only when the context is an object; a null context
// simply has no variables. A miss is not an error: it yields an Undefined tagged as a variable
// with the name, and later uses decide whether that fails.
Value Renderer::lookup(std::string_view name) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->name == name) return it->value.borrow();
  }
  if (context_.is_object()) {
    auto it = context_.find(name);
    if (it != context_.end()) return Value::ref(*it);
  }
  return Value::undefined(Undefined{Undefined::Origin::Variable, std::string(name), {}});
}

// Looks for the name only from the start of the current scope. A name already bound in this scope
// is overwritten in place; otherwise a new entry is pushed, which shadows an outer binding of the
// same name instead of changing it. Needs at least one open scope, since it reads
// scope_starts_.back().
void Renderer::assign(std::string_view name, Value value) {
  for (std::size_t i = scope_starts_.back(); i < entries_.size(); ++i) {
    if (entries_[i].name == name) {
      entries_[i].value = std::move(value);
      return;
    }
  }
  entries_.push_back(Entry{name, std::move(value)});
}

// Truncates the bindings back to where the current scope began, dropping every name bound in it,
// then forgets that start; the Entry argument only serves resize's signature, as the vector never
// grows here.
void Renderer::pop_scope() {
  entries_.resize(scope_starts_.back(), Entry{{}, Value{}});
  scope_starts_.pop_back();
}

// The limit is exceeded only when size is strictly greater than max_output_bytes, so output of
// exactly that many bytes is accepted.
Done Renderer::check_size(std::size_t size, std::size_t line) const {
  if (size > limits_.max_output_bytes) {
    return limit(line, fmt::format("output exceeds {} bytes", limits_.max_output_bytes));
  }
  return {};
}

// Renders one statement into out. Each write is checked against the byte limit after it is
// appended, so the check sees the buffer being written, which for a block set is its private
// capture rather than the final output.
Done Renderer::node(const Node& n, std::string& out) {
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
    // Conditions are evaluated in order and stop at the first truthy one, whose matching body
    // runs; later conditions are never evaluated, and when none holds the else body runs.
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
    // The body renders into its own string, so nothing reaches out; the captured text is then
    // bound as an owned string value.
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

// Turns a value into the list a loop walks. Undefined gives an empty list, so a loop over it takes
// its else branch. Array elements are borrowed through part, object iteration yields the keys as
// owned strings, and a string yields one owned string per character. Numbers, booleans and other
// kinds are errors.
Result<std::vector<Value>> Renderer::items_of(const Value& seq, std::size_t line) {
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
    // As used here, the offsets hold each character's start plus the end, so n characters give n +
    // 1 offsets and the pair i, i + 1 spans character i.
    auto offsets = char_offsets(s);
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
      items.push_back(Value::owned(json(s.substr(offsets[i], offsets[i + 1] - offsets[i]))));
    }
  } else {
    return invalid(line, fmt::format("'{}' object is not iterable", type_name(seq)));
  }
  return items;
}

// One target binds the whole item. Several targets unpack the item through items_of, so a string
// unpacks into characters and an object into its keys, and the count must match exactly. For
// example, targets a, b against [1, 2, 3] fail as too many values; against an undefined item they
// fail as expected 2, got 0.
Done Renderer::bind_targets(const Node& n, const Value& item) {
  if (n.targets.size() == 1) {
    entries_.push_back(Entry{n.targets[0], item});
    return {};
  }
  auto parts = items_of(item, n.line);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (parts->size() != n.targets.size()) {
    return invalid(n.line,
                   parts->size() < n.targets.size()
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

// iterations_ is a member counter, so filter checks and body runs of every loop, nested ones
// included, draw on one budget. It increments before comparing, so iteration number max_iterations
// still passes and the next one fails.
Done Renderer::count_iteration(std::size_t line) {
  if (++iterations_ > limits_.max_iterations) {
    return limit(line, fmt::format("more than {} loop iterations", limits_.max_iterations));
  }
  return {};
}

// Evaluates the sequence, expands it, and applies the optional filter to get the kept items. It
// then runs the body once per item in a fresh scope holding 'loop' and the targets, or runs the
// else body when nothing is left.
Done Renderer::for_loop(const Node& n, std::string& out) {
  auto seq = eval(*n.expr);
  if (!seq) return std::unexpected(std::move(seq.error()));
  const Value iterable = std::move(*seq);  // stays put while the loop borrows from it
  auto all = items_of(iterable.borrow(), n.line);
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<Value> items;
  if (n.filter) {
    // Each candidate is judged in its own scope with only the targets bound; no 'loop' entry is
    // pushed for the filter. A binding error is carried into keep so the scope is still popped
    // before returning.
    for (auto& item : *all) {
      auto counted = count_iteration(n.line);
      if (!counted) return counted;
      push_scope();
      auto bound = bind_targets(n, item);
      Result<Value> keep = bound ? eval(*n.filter) : Result<Value>(std::unexpected(bound.error()));
      // Judged before the scope goes: the filter's value may be borrowed from a loop variable.
      const bool kept = keep && truthy(*keep);
      pop_scope();
      if (!keep) return std::unexpected(std::move(keep.error()));
      if (kept) items.push_back(std::move(item));
    }
  } else {
    items = std::move(*all);
  }
  // An empty sequence, or one the filter emptied, runs the else body in its own scope with no
  // 'loop' bound.
  if (items.empty()) {
    push_scope();
    auto done = body(n.else_body, out);
    pop_scope();
    return done;
  }
  // state.items points at the local items vector, which outlives every iteration, so previtem and
  // nextitem can read neighbours through it.
  LoopState state;
  state.length = items.size();
  state.items = &items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto counted = count_iteration(n.line);
    if (!counted) return counted;
    state.index0 = i;
    push_scope();
    // 'loop' is pushed before the targets, and lookup searches newest first, so a loop target
    // named loop shadows the loop object.
    entries_.push_back(Entry{"loop", Value::loop(state)});
    auto bound = bind_targets(n, items[i]);
    // The body runs only if binding succeeded; either way the scope is popped before any error is
    // returned.
    auto done = bound ? body(n.bodies[0], out) : bound;
    pop_scope();
    if (!done) return done;
  }
  return {};
}

// Evaluates an expression to a Value, dispatching on its kind. A literal is returned as a
// reference into the expression tree, which stays alive for the whole render; the final return
// covers kinds outside the switch.
Result<Value> Renderer::eval(const Expr& e) {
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

Result<Value> Renderer::item_expr(const Expr& e) {
  auto obj = eval(*e.operand);
  if (!obj) return obj;
  auto key = eval(*e.args[0]);
  if (!key) return key;
  return item(*obj, *key, e.line);
}

// Short-circuits and returns the deciding operand itself, not a boolean. The test returns left
// when an and-operand is falsy or an or-operand is truthy; otherwise the right operand is
// evaluated and returned. So 0 and x yields 0 without evaluating x, and "" or "d" yields "d".
Result<Value> Renderer::logical(const Expr& e) {
  auto left = eval(*e.operand);
  if (!left) return left;
  bool t = truthy(*left);
  if ((e.kind == Expr::Kind::And) != t) return left;
  return eval(*e.args[0]);
}

Result<Value> Renderer::binary(const Expr& e) {
  auto left = eval(*e.operand);
  if (!left) return left;
  auto right = eval(*e.args[0]);
  if (!right) return right;
  return arithmetic(e.binary, *left, *right, e.line);
}

// Every operand is turned into text and appended, with the byte limit checked after each one so a
// long chain fails as soon as it grows too large.
Result<Value> Renderer::concat(const Expr& e) {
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

// A false condition with no else part does not fail; it yields an undefined value whose hint names
// the line, so the failure surfaces only if the value is used.
Result<Value> Renderer::conditional(const Expr& e) {
  auto c = eval(*e.operand);
  if (!c) return c;
  if (truthy(*c)) return eval(*e.args[0]);
  if (e.args[1]) return eval(*e.args[1]);
  return undefined_hint(
      fmt::format("the inline if-expression on line {} evaluated to false and no else section was "
                  "defined",
                  e.line));
}

// Only the first parameter reaches the test. The boolean result is flipped when the test is
// negated, as in is not.
Result<Value> Renderer::test_expr(const Expr& e) {
  auto v = eval(*e.operand);
  if (!v) return v;
  auto r = run_test(e.test, *v, e.params.empty() ? nullptr : e.params[0].get(), e.line);
  if (!r) return std::unexpected(std::move(r.error()));
  return Value::owned(json(*r != e.negated));
}

// No value here is callable: an undefined callee reports the undefined use, and anything else is a
// type error.
Result<Value> Renderer::call_value(const Expr& e) {
  auto callee = eval(*e.operand);
  if (!callee) return callee;
  if (callee->is_undefined()) return undefined_use(e.line, *callee);
  return invalid(e.line, fmt::format("'{}' object is not callable", type_name(*callee)));
}

Result<Value> Renderer::list_display(const Expr& e) {
  json list = json::array();
  for (const auto& a : e.args) {
    auto v = eval(*a);
    if (!v) return v;
    list.push_back(std::move(*v).into_json());
  }
  return Value::owned(std::move(list));
}

// Each key is evaluated before its value and turned into text, so 1 and "1" name the same key; a
// repeated key keeps the last value, because map[] overwrites.
Result<Value> Renderer::dict_display(const Expr& e) {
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

// Computes the loop attributes from the zero-based index and length. With length 3 at index0 0,
// index is 1, revindex is 3, revindex0 is 2 and first is true. depth is fixed at 1. previtem and
// nextitem return the stored neighbour, or an undefined with a hint at either end.
Result<Value> Renderer::loop_attribute(const Value& loop, std::string_view name, std::size_t line) {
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

// Only a JSON object's existing key gives a value, borrowed through part; a missing key, and
// attribute access on arrays, strings or numbers, yield an undefined attribute rather than an
// error. Only an undefined base is an error.
Result<Value> Renderer::attribute(const Value& obj, std::string_view name, std::size_t line) {
  if (obj.is_undefined()) return undefined_use(line, obj);
  if (obj.is_loop()) return loop_attribute(obj, name, line);
  const json& j = obj.get();
  if (j.is_object()) {
    auto it = j.find(name);
    if (it != j.end()) return obj.part(*it);
  }
  return undefined_attr(obj, std::string(name));
}

// Subscripting. A string key looks the name up directly on an object, so a missing key gives an
// undefined attribute; on anything else the key is routed to attribute, which lets loop["index"]
// reach loop_attribute. An integer key indexes arrays and strings, a string by character.
Result<Value> Renderer::item(const Value& obj, const Value& key, std::size_t line) {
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
      // Negative indices count from the end: -1 on a 3-element array becomes 2, the last element.
      // Anything still outside 0 to n - 1 falls through to an undefined element.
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

// An absent bound and an explicit none both mean use the default, signalled by an empty optional.
// An integer value gives that index, an undefined one is an error of its own, and any other value
// is an error.
Result<std::optional<std::int64_t>> Renderer::slice_bound(const ExprPtr& e, std::size_t line) {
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

// The base is checked for undefined before any bound is evaluated, and a zero step is rejected
// before the base's type is checked. A base that is neither array nor string yields an undefined
// with a hint rather than an error.
Result<Value> Renderer::slice(const Expr& e) {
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
  // Clamps a bound the way Python slicing does. A negative value has n added and, if still
  // negative, becomes -1 for a backward step or 0 otherwise; a value at or past n becomes n - 1
  // backward or n forward. A missing bound takes the given default.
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
  // "abcde"[::-2] has n = 5 and step -2, so lo = 4 and hi = -1, picking 4, 2 and 0 to give "eca";
  // [1:-1] on five items gives lo 1 and hi 4, picking 1, 2 and 3.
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

// Unary plus and minus apply only to numbers: undefined reports its use, and other types get a
// bad-operand error. Negating an integer goes through integer_json, whose empty result for an
// out-of-range value becomes an overflow error.
Result<Value> Renderer::unary(const Expr& e) {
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

// Narrows a wide intermediate to a JSON integer, turning an out-of-range value into an overflow
// error.
Result<Value> Renderer::integer_result(Wide v, std::size_t line) {
  auto r = integer_json(v);
  if (!r) return invalid(line, "integer overflow");
  return Value::owned(std::move(*r));
}

// Repeats a string or list. Zero or a negative count gives an empty result. The count is capped at
// kMaxListItems + 1 before converting, so a huge count cannot wrap while a non-empty list still
// trips the list limit. The limits compare count against limit / size to avoid overflowing a
// multiplication: with a 1000-byte limit, "ab" may repeat 500 times but not 501.
Result<Value> Renderer::repeat(const Value& seq, Wide times, std::size_t line) {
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

// Undefined on either side is an error first. Two numbers use numeric rules. Otherwise + joins
// sequences, and * repeats a string or list by an integer on either side, so "ab" * 3 gives
// "ababab" and 3 * [1] gives [1, 1, 1]. A float count, like any other mix, is an
// unsupported-operand error.
Result<Value> Renderer::arithmetic(BinaryOp op, const Value& a, const Value& b, std::size_t line) {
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

std::unexpected<Failure> Renderer::unsupported_operands(BinaryOp op, const Value& a, const Value& b,
                                                        std::size_t line) {
  // Indexed by the BinaryOp value, so the enumerators must stay in this order starting at zero:
  // Add, Sub, Mul, Div, FloorDiv, Mod, Pow.
  static constexpr std::string_view kSymbols[] = {"+", "-", "*", "/", "//", "%", "**"};
  return invalid(line, fmt::format("unsupported operand type(s) for {}: '{}' and '{}'",
                                   kSymbols[static_cast<int>(op)], type_name(a), type_name(b)));
}

// An empty optional means this is not a sequence case and the caller should try its other rules; a
// result, success or failure, is final. Two strings join under the byte limit and two arrays under
// the item limit. A string or array on the left with anything else on the right is an error naming
// both types.
std::optional<Result<Value>> Renderer::joined_sequences(const Value& a, const Value& b,
                                                        std::size_t line) {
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

// Any float operand makes the result a float. Integer add, subtract and multiply are done in Wide
// and then narrowed by integer_result; the multiplication is also checked for overflow within
// Wide. Division is always true division, so 7 / 2 gives 3.5 and 4 / 2 gives 2.0, and comparing
// as_double with 0 catches both 0 and 0.0.
Result<Value> Renderer::number_arithmetic(BinaryOp op, const Value& a, const Value& b,
                                          const Number& x, const Number& y, std::size_t line) {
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

Result<Value> Renderer::floor_division(const Number& x, const Number& y, bool floating,
                                       std::size_t line) {
  if (floating) {
    if (y.as_double() == 0) return invalid(line, "division by zero");
    return Value::owned(json(std::floor(x.as_double() / y.as_double())));
  }
  if (y.i == 0) return invalid(line, "division by zero");
  Wide q = x.i / y.i;
  // C++ division truncates toward zero, so an inexact quotient with operands of opposite signs is
  // moved down one to floor it: -7 // 2 first gives -3 with remainder -1, then becomes -4.
  if ((x.i % y.i != 0) && ((x.i < 0) != (y.i < 0))) --q;
  return integer_result(q, line);
}

// The result takes the sign of the divisor, as in Python. For -7 % 3, C++ gives -1, the signs
// differ, so 3 is added to give 2; 7 % -3 goes from 1 to -2.
Result<Value> Renderer::modulo(const Number& x, const Number& y, bool floating, std::size_t line) {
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

Result<Value> Renderer::power(const Number& x, const Number& y, bool floating, std::size_t line) {
  // A float operand or a negative integer exponent goes through std::pow, so 2 ** -1 gives 0.5;
  // zero to a negative power is rejected first.
  if (floating || y.i < 0) {
    double base = x.as_double();
    if (base == 0 && y.as_double() < 0) {
      return invalid(line, "zero cannot be raised to a negative power");
    }
    return Value::owned(json(std::pow(base, y.as_double())));
  }
  Wide result = 1;
  Wide base = x.i;
  // Repeated multiplication keeps each intermediate within plus or minus 2^64, which also means
  // Wide is wider than 64 bits. The loop stops early once the result reaches 0 or 1, so a huge
  // exponent costs few steps with base 0, 1 or -1, while any other base overflows within about 64
  // steps.
  for (Wide e = y.i; e > 0; --e) {
    if (__builtin_mul_overflow(result, base, &result) || result > (Wide{1} << 64) ||
        result < -(Wide{1} << 64)) {
      return invalid(line, "integer overflow");
    }
    if (result == 0 || result == 1) break;
  }
  // A base of -1 reaches 1 after two steps and stops early, losing the sign. For (-1) ** 5 the
  // loop ends at 1 and this restores -1. With exponent 1 the loop ends at -1, so nothing changes.
  if (result == 1 && base == -1 && (y.i % 2) == 1) result = -1;
  return integer_result(result, line);
}

// Membership test with the container first. An undefined container contains nothing. A string
// needs a string needle and does a substring search. An array compares each element with
// values_equal. An object checks its keys and answers false for a non-string needle. Any other
// container is an error.
Result<bool> Renderer::contains(const Value& container, const Value& needle, std::size_t line) {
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
  return invalid(line, fmt::format("argument of type '{}' is not iterable", type_name(container)));
}

// Equality and membership are answered before the undefined checks, so they never fail on an
// undefined operand. Only the four orderings require defined operands, and they map
// compare_values' negative, zero or positive result to a boolean.
Result<bool> Renderer::compare_op(CompareOp op, const Value& a, const Value& b, std::size_t line) {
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
  // Indexed by the CompareOp value, so Eq, Ne, Lt, Le, Gt and Ge must be the first enumerators, in
  // this order.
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

// Chained comparisons work as in Python: a < b < c means a < b and b < c, with each middle operand
// evaluated once. It stops at the first false link without evaluating the operands after it.
Result<Value> Renderer::comparison(const Expr& e) {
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

// Without a parameter expression, the test receives a default Value as its argument.
Result<bool> Renderer::run_test(TestId id, const Value& v, const Expr* arg_expr, std::size_t line) {
  Value arg;
  if (arg_expr) {
    auto a = eval(*arg_expr);
    if (!a) return std::unexpected(std::move(a.error()));
    arg = std::move(*a);
  }
  return test_value(id, v, arg, line);
}

Result<bool> Renderer::test_value(TestId id, const Value& v, const Value& arg, std::size_t line) {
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
      // Both tests treat an undefined value, as well as strings, arrays and objects, as iterable.
      return v.is_undefined() || (j && (j->is_string() || j->is_array() || j->is_object()));
    case TestId::Even:
    case TestId::Odd:
    case TestId::DivisibleBy: {
      // Parity and divisibility go through the Mod arithmetic, so a non-number or undefined
      // operand fails there, and a float remainder is compared as a number.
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

}  // namespace velk::text_template::detail::render

namespace velk::text_template::detail {

std::expected<std::string, TemplateError> render_program(const Program& program,
                                                         const json& context,
                                                         const TemplateLimits& limits) {
  if (!context.is_object() && !context.is_null()) {
    return std::unexpected(TemplateError{.kind = TemplateError::Kind::Invalid,
                                         .message = "the context must be a map of variables",
                                         .template_name = program.name,
                                         .line = 0});
  }
  render::Renderer renderer(context, limits);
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
