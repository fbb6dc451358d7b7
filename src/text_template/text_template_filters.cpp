// The template filters: their arguments, and one function for each (a few share one).

#include "text_template/text_template_render_internal.hpp"

namespace velk::text_template::detail::render {

// Evaluates the filter's parameters in order into two parallel vectors: values and given. A null
// parameter pointer still gets an empty Value with given set to false, so argument positions stay
// aligned. For example, params {x, null, y} give given {true, false, true}. The first evaluation
// error stops the loop and is returned.
Result<Renderer::Args> Renderer::filter_args(const Expr& e) {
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

// An absent argument or a JSON null yields an empty optional, so each caller picks its own default
// with value_or. A JSON value that index_of accepts yields that integer. Anything else, including
// a non-JSON value, is an invalid error that names the argument by what.
Result<std::optional<std::int64_t>> Renderer::int_arg(const Args& a, std::size_t i,
                                                      std::string_view what, std::size_t line) {
  if (!a.has(i) || (a[i].is_json() && a[i].get().is_null())) return std::optional<std::int64_t>{};
  if (a[i].is_json()) {
    if (auto v = index_of(a[i].get())) return std::optional<std::int64_t>(*v);
  }
  return invalid(line, fmt::format("{} must be an integer", what));
}

Result<std::string> Renderer::text_arg(const Args& a, std::size_t i, std::string fallback) {
  if (!a.has(i)) return fallback;
  return to_text(a[i]);
}

// Follows a dotted path such as "users.0.name" one segment at a time through item lookups. A
// segment made only of ASCII digits becomes an integer key only when the current value is a JSON
// array and from_chars parses it. So "0" on an object still looks up the string key "0".
Result<Value> Renderer::item_attribute(const Value& subject, const Value& path, std::size_t line) {
  Value current = subject;
  std::string p = to_text(path);
  std::size_t start = 0;
  while (true) {
    std::size_t dot = p.find('.', start);
    std::string part = p.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Checked before each lookup, so an undefined result from the previous segment ends the walk
    // and is returned as undefined, not passed on to item.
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
    // The segment with no dot after it ends the walk. An empty path or a trailing dot produces an
    // empty segment, which is looked up as the key "".
    if (dot == std::string::npos) return current;
    start = dot + 1;
  }
}

// The operand is evaluated before the arguments, and the first error from either stops the filter
// before dispatch.
Result<Value> Renderer::filter(const Expr& e) {
  auto input = eval(*e.operand);
  if (!input) return input;
  auto args = filter_args(e);
  if (!args) return std::unexpected(std::move(args.error()));
  return apply_filter(e, e.filter, *input, *args, e.line);
}

Result<std::vector<Value>> Renderer::sequence(const Value& v, std::size_t line) {
  return items_of(v, line);
}

Result<Value> Renderer::apply_filter(const Expr& e, FilterId id, const Value& v, const Args& a,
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
  // Together with the next check, this fixes one entry per FilterId and each entry at its own id's
  // index, so the lookup below can index the table directly.
  static_assert(std::size(kFilters) == static_cast<std::size_t>(FilterId::UrlEncode) + 1);
  static_assert([] {
    for (std::size_t i = 0; i < std::size(kFilters); ++i)
      if (static_cast<std::size_t>(kFilters[i].id) != i) return false;
    return true;
  }());
  const FilterEntry& entry = kFilters[static_cast<std::size_t>(id)];
  // Text filters ignore their arguments: the input is turned into text, transformed and returned
  // as a JSON string. Every other filter gets all its inputs bundled in a FilterCall. Shared
  // functions read call.id to tell their filters apart.
  if (entry.text_fn) return Value::owned(json(entry.text_fn(to_text(v))));
  return (this->*entry.fn)(FilterCall{.expr = e, .id = id, .input = v, .args = a, .line = line});
}

// Floats go through fabs. Integers are negated when negative and handed to integer_result together
// with the line.
Result<Value> Renderer::abs_filter(const FilterCall& call) {
  const Value& v = call.input;
  const std::size_t line = call.line;
  auto n = number_of(v);
  if (!n) return invalid(line, fmt::format("bad operand type for abs(): '{}'", type_name(v)));
  if (n->is_float) return Value::owned(json(std::fabs(n->d)));
  return integer_result(n->i < 0 ? -n->i : n->i, line);
}

// Replaces an undefined input with argument 0. When argument 1 is truthy, it also replaces any
// falsy input: "" | default("x", true) gives "x", while "" | default("x") keeps "". With no
// argument 0, the replacement is an empty string.
Result<Value> Renderer::default_filter(const FilterCall& call) {
  const Value& v = call.input;
  const Args& a = call.args;
  bool use_default = v.is_undefined() || (a.has(1) && truthy(a[1]) && !truthy(v));
  if (!use_default) return v;
  if (a.has(0)) return a[0];
  return Value::owned(json(""));
}

Result<Value> Renderer::first_last_filter(const FilterCall& call) {
  const FilterId id = call.id;
  const Value& v = call.input;
  const std::size_t line = call.line;
  // An undefined input passes through unchanged. An empty sequence gives an undefined that carries
  // a hint, not an error.
  if (v.is_undefined()) return v;
  auto items = sequence(v, line);
  if (!items) return std::unexpected(std::move(items.error()));
  if (items->empty()) {
    return undefined_hint(id == FilterId::First ? "No first item, sequence was empty."
                                                : "No last item, sequence was empty.");
  }
  return id == FilterId::First ? items->front() : items->back();
}

// Tries three things in order. A number input becomes a double. A string input is parsed by
// parse_float, so "1_000.5" and "inf" are accepted. Otherwise argument 0 is returned unconverted,
// or 0.0 when it is absent. An undefined input is an error.
Result<Value> Renderer::float_filter(const FilterCall& call) {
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

// Base is argument 1, defaulting to 10, and applies only to string input. Strings are tried as
// integers in that base first, then as floats truncated toward zero, so "12.7" gives 12. When
// every attempt fails, argument 0 is returned as given, or 0 when it is absent.
Result<Value> Renderer::int_filter(const FilterCall& call) {
  const Value& v = call.input;
  const Args& a = call.args;
  const std::size_t line = call.line;
  const json* j = call.json_input();
  if (v.is_undefined()) return undefined_use(line, v);
  auto base = int_arg(a, 1, "base", line);
  if (!base) return std::unexpected(std::move(base.error()));
  if (auto n = number_of(v)) {
    if (!n->is_float) return integer_result(n->i, line);
    // Only finite floats below 1.8e19 in magnitude are cast, truncated toward zero, so -3.9
    // becomes -3. Larger values, infinities and NaN fall through to the default.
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

Result<Value> Renderer::items_filter(const FilterCall& call) {
  const Value& v = call.input;
  const std::size_t line = call.line;
  const json* j = call.json_input();
  // An undefined input gives an empty list. A mapping gives one two-element [key, value] array per
  // member, in the object's iteration order.
  if (v.is_undefined()) return Value::owned(json::array());
  if (!j || !j->is_object()) {
    return invalid(line, "can only get item pairs from a mapping");
  }
  json out = json::array();
  for (auto it = j->begin(); it != j->end(); ++it) out.push_back(json::array({it.key(), *it}));
  return Value::owned(std::move(out));
}

// The separator is argument 0, defaulting to empty. Argument 1, when given, is an attribute path
// read from each item. For example, [1,2,3]|join("-") gives "1-2-3".
Result<Value> Renderer::join_filter(const FilterCall& call) {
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
    // The size is checked after every append, so an oversized result fails as soon as it passes
    // the limit rather than after it has been built in full.
    auto ok = check_size(out.size(), line);
    if (!ok) return std::unexpected(ok.error());
  }
  return Value::owned(json(std::move(out)));
}

Result<Value> Renderer::length_filter(const FilterCall& call) {
  const Value& v = call.input;
  const std::size_t line = call.line;
  const json* j = call.json_input();
  // An undefined input counts as 0. Strings are measured by char_count, arrays and objects by
  // their member count, and a loop value by its length field. Any other type is an error.
  if (v.is_undefined()) return Value::owned(json(0));
  if (j && j->is_string()) {
    return Value::owned(json(char_count(j->get_ref<const std::string&>())));
  }
  if (j && (j->is_array() || j->is_object())) return Value::owned(json(j->size()));
  if (v.is_loop()) return Value::owned(json(v.loop_state().length));
  return invalid(line, fmt::format("object of type '{}' has no len()", type_name(v)));
}

Result<Value> Renderer::list_reverse_filter(const FilterCall& call) {
  const FilterId id = call.id;
  const Value& v = call.input;
  const std::size_t line = call.line;
  const json* j = call.json_input();
  // Reverse on a string reads each sequence item as a string and concatenates the items back to
  // front. Every other input becomes a JSON array, reversed only for Reverse.
  if (id == FilterId::Reverse && j && j->is_string()) {
    auto items = sequence(v, line);
    std::string out;
    for (auto it = items->rbegin(); it != items->rend(); ++it) out += it->get().get<std::string>();
    return Value::owned(json(std::move(out)));
  }
  auto items = sequence(v, line);
  if (!items) return std::unexpected(std::move(items.error()));
  json out = json::array();
  for (auto& item : *items) out.push_back(std::move(item).into_json());
  if (id == FilterId::Reverse) std::reverse(out.begin(), out.end());
  return Value::owned(std::move(out));
}

Result<Value> Renderer::map_filter(const FilterCall& call) {
  const Expr& e = call.expr;
  const Value& v = call.input;
  const Args& a = call.args;
  const std::size_t line = call.line;
  auto items = sequence(v, line);
  if (!items) return std::unexpected(std::move(items.error()));
  json out = json::array();
  for (const auto& item : *items) {
    Value mapped;
    // With an inner filter in the expression, that filter is applied to every item with no
    // arguments. Otherwise argument 1 is an attribute path, and argument 2 replaces any undefined
    // result.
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

Result<Value> Renderer::select_reject_filter(const FilterCall& call) {
  const Expr& e = call.expr;
  const FilterId id = call.id;
  const Value& v = call.input;
  const Args& a = call.args;
  const std::size_t line = call.line;
  // One function for all four filters. The *Attr forms test the attribute named by argument 0, and
  // the test's own argument then moves from position 1 to position 2.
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
    // Select keeps items that pass, and Reject keeps items that fail. Without a named test,
    // passing means truthy.
    if (pass == keep_when) out.push_back(std::move(item).into_json());
  }
  return Value::owned(std::move(out));
}

Result<Value> Renderer::ordered_filter(const FilterCall& call) {
  const FilterId id = call.id;
  const Value& v = call.input;
  const Args& a = call.args;
  const std::size_t line = call.line;
  return ordered(id, v, a, line);
}

Result<Value> Renderer::replace_filter(const FilterCall& call) {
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
  // Count is argument 2. When it is absent or null, -1 is passed.
  return Value::owned(json(replace_text(s, from, to, count->value_or(-1))));
}

Result<Value> Renderer::round_filter(const FilterCall& call) {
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
  // Precision is argument 0, defaulting to 0 and clamped to [-300, 300]. Method is argument 1,
  // defaulting to "common".
  int digits = static_cast<int>(std::clamp<std::int64_t>(precision->value_or(0), -300, 300));
  double d = n->as_double();
  // Common rounding of an integer to zero or more digits leaves it unchanged as an integer. Every
  // other path returns a double.
  if (method == "common" && !n->is_float && digits >= 0) return integer_result(n->i, line);
  if (method == "common") {
    if (digits >= 0) {
      // Rounds by formatting to the given number of decimals and parsing the text back, so the
      // result matches the decimal rounding of fmt's fixed formatting.
      auto text = fmt::format("{:.{}f}", d, digits);
      return Value::owned(json(std::strtod(text.c_str(), nullptr)));
    }
    // Negative precision rounds to tens, hundreds and so on. nearbyint uses the current rounding
    // mode, which by default sends ties to even: 1250 with precision -2 gives 12.5, then 12, then
    // 1200.
    double scale = std::pow(10.0, -digits);
    return Value::owned(json(std::nearbyint(d / scale) * scale));
  }
  // Ceil and floor scale up, round, then scale back down. For example, 2.341 floored at 2 digits
  // gives 234.1, then 234, then 2.34.
  double scale = std::pow(10.0, digits);
  double r = method == "ceil" ? std::ceil(d * scale) : std::floor(d * scale);
  return Value::owned(json(r / scale));
}

Result<Value> Renderer::string_filter(const FilterCall& call) {
  const Value& v = call.input;
  const json* j = call.json_input();
  // A string input is returned as the same Value. Anything else is converted with to_text.
  if (j && j->is_string()) return v;
  return Value::owned(json(to_text(v)));
}

Result<Value> Renderer::sum_filter(const FilterCall& call) {
  const Value& v = call.input;
  const Args& a = call.args;
  const std::size_t line = call.line;
  auto items = sequence(v, line);
  if (!items) return std::unexpected(std::move(items.error()));
  // The start value is argument 1, defaulting to 0, and argument 0 is an optional attribute path.
  // Each term is added with the Add operator, so the result type and any error follow that
  // operator's rules.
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

Result<Value> Renderer::tojson_filter(const FilterCall& call) {
  const Value& v = call.input;
  const Args& a = call.args;
  const std::size_t line = call.line;
  if (v.is_undefined()) return invalid(line, "Object of type Undefined is not JSON serializable");
  if (v.is_loop()) return invalid(line, "Object of type loop is not JSON serializable");
  auto indent = int_arg(a, 0, "indent", line);
  if (!indent) return std::unexpected(std::move(indent.error()));
  // Indent is argument 0, clamped to [0, 64]. The serialized text is size-checked before it is
  // wrapped as a string.
  int width = static_cast<int>(std::clamp<std::int64_t>(indent->value_or(0), 0, 64));
  std::string out = html_safe_json(v.get(), width);
  auto ok = check_size(out.size(), line);
  if (!ok) return std::unexpected(ok.error());
  return Value::owned(json(std::move(out)));
}

Result<Value> Renderer::trim_filter(const FilterCall& call) {
  const Value& v = call.input;
  const Args& a = call.args;
  std::optional<std::string> chars;
  // Argument 0 is the set of characters to strip, unless it is absent or null. In that case
  // nullopt selects strip_chars' default set. Both ends are stripped.
  if (a.has(0) && !(a[0].is_json() && a[0].get().is_null())) chars = to_text(a[0]);
  return Value::owned(json(strip_chars(to_text(v), chars, true, true)));
}

Result<Value> Renderer::truncate_filter(const FilterCall& call) {
  const Value& v = call.input;
  const Args& a = call.args;
  const std::size_t line = call.line;
  return truncate(v, a, line);
}

Result<Value> Renderer::urlencode_filter(const FilterCall& call) {
  const Value& v = call.input;
  const std::size_t line = call.line;
  const json* j = call.json_input();
  std::string out;
  // A mapping becomes key=value pairs joined by "&". Each side is quoted with the third flag set
  // to true.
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
    // Any other value is quoted as one piece with the flag set to false.
    append_url_quoted(out, to_text(v), false);
  }
  return Value::owned(json(std::move(out)));
}

std::optional<double> Renderer::parse_float(std::string_view s) {
  // The input is first trimmed. Underscores are then dropped only when they sit between two
  // digits, so "1_000" becomes "1000" while "_1" keeps its underscore and is rejected below.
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
  // Words are matched after lowercasing and after the sign has been removed, so "-Infinity" gives
  // negative infinity. The sign is ignored for nan.
  if (body == "inf" || body == "infinity") return negative ? -INFINITY : INFINITY;
  if (body == "nan") return NAN;
  // Only digits, '.', 'e' and signs may remain. from_chars must then consume the whole body, so
  // "1.5x" and "1e" fail.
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
  // For out-of-range text, strtod re-parses the body to give infinity on overflow or a value near
  // zero on underflow instead of failing. For example, "1e999" becomes infinity.
  if (ec == std::errc::result_out_of_range) d = std::strtod(std::string(body).c_str(), nullptr);
  return negative ? -d : d;
}

std::optional<Wide> Renderer::parse_int(std::string_view s, std::int64_t base) {
  std::string t(strip_chars(s, std::nullopt, true, true));
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The prefix test is case-insensitive, since p - 32 is the uppercase letter. It requires a digit
  // after the prefix, so "0x" alone is not stripped and then fails on 'x'.
  auto prefixed = [&](char p) {
    return body.size() > 2 && body[0] == '0' && (body[1] == p || body[1] == p - 32);
  };
  // A 0x, 0o or 0b prefix is stripped only when it matches the requested base. "0x1f" in base 10
  // therefore fails.
  if ((base == 16 && prefixed('x')) || (base == 8 && prefixed('o')) ||
      (base == 2 && prefixed('b'))) {
    body.remove_prefix(2);
  }
  if (base < 2 || base > 36 || body.empty()) return std::nullopt;
  Wide v = 0;
  bool last_digit = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // An underscore is skipped only right after a digit and with more input after it. "1_000"
    // gives 1000, while "1__0" and "1_" fail.
    if (c == '_' && last_digit && i + 1 < body.size()) {
      last_digit = false;
      continue;
    }
    // Letters of either case are digits 10 to 35. Any other character maps to 99, which every
    // allowed base rejects.
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'z' ? c - 'a' + 10
            : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                   : 99;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    // Accumulation stops once v exceeds 2^65, so arbitrarily long digit strings are rejected
    // rather than grown further.
    if (v > (Wide{1} << 65)) return std::nullopt;
    last_digit = true;
  }
  if (!last_digit) return std::nullopt;
  return negative ? -v : v;
}

// Length is argument 0 (default 255), killwords argument 1, end argument 2 (default "...") and
// leeway argument 3 (default 5). The input is kept whole when its character count is at most
// length + leeway.
Result<Value> Renderer::truncate(const Value& v, const Args& a, std::size_t line) {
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
  // char_offsets holds the byte offset of each character start plus one final offset, so its size
  // minus one is the character count.
  auto n = static_cast<std::int64_t>(offsets.size() - 1);
  if (Wide{n} <= Wide{len} + lee) return Value::owned(json(std::move(s)));
  // Keeps len - end_len characters, leaving room for end. Unless killwords is set, the head is cut
  // back to its last space. For "hello world foo" with length 10 and leeway 0: 15 > 10, the head
  // is "hello w", it is cut to "hello", and the result is "hello...".
  std::string head = s.substr(0, offsets[static_cast<std::size_t>(len - end_len)]);
  if (!killwords) {
    std::size_t space = head.rfind(' ');
    if (space != std::string::npos) head.resize(space);
  }
  return Value::owned(json(head + end));
}

// Shared by sort, unique, min and max. Sort takes (reverse, case_sensitive, attribute) and the
// others take (case_sensitive, attribute), hence the shifted argument indices. Keys come from the
// attribute or from the item itself. String keys are lowercased unless case_sensitive is truthy.
Result<Value> Renderer::ordered(FilterId id, const Value& v, const Args& a, std::size_t line) {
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
  // The first comparison error is recorded, and every later call returns false, so the sort or
  // scan can finish. The caller checks failure afterwards.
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
        // Booleans map to 1 or 0, so true, 1 and 1.0 all share the text "n1", and only the first
        // of them is kept. All non-JSON keys share "u".
        long double n = j.is_boolean()           ? (j.get<bool>() ? 1 : 0)
                        : j.is_number_unsigned() ? static_cast<long double>(j.get<std::uint64_t>())
                        : j.is_number_integer()  ? static_cast<long double>(j.get<std::int64_t>())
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
      // Only the first item with each canonical key is kept, in input order.
      if (!seen.insert(canonical(key)).second) continue;
      out.push_back(std::move(item).into_json());
    }
    return Value::owned(std::move(out));
  }
  if (id == FilterId::Max || id == FilterId::Min) {
    if (keyed.empty()) return undefined_hint("No aggregated item, sequence was empty.");
    std::size_t best = 0;
    for (std::size_t i = 1; i < keyed.size(); ++i) {
      // Only a strictly better key replaces the current best, so among equal keys the earliest
      // item wins for both Max and Min.
      bool better = id == FilterId::Max ? less(keyed[best], keyed[i]) : less(keyed[i], keyed[best]);
      if (failure) return std::unexpected(*failure);
      if (better) best = i;
    }
    return keyed[best].second;
  }
  if (reverse) {
    // Reverse swaps the comparator's arguments instead of reversing the result, so the stable sort
    // still keeps equal keys in their original order.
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

}  // namespace velk::text_template::detail::render
