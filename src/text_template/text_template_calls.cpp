// Calls in templates: the globals (range, dict) and the methods of loops, maps and texts.

#include "text_template/text_template_render_internal.hpp"

namespace velk::text_template::detail::render {

// All arguments are evaluated left to right before the function is chosen, and the first failure
// is returned unchanged.
Result<Value> Renderer::global(const Expr& e) {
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
  // The defaults are start 0, stop 0 and step 1.
  std::int64_t bounds[3] = {0, 0, 1};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].is_undefined()) return undefined_use(e.line, args[i]);
    auto n = args[i].is_json() ? index_of(args[i].get()) : std::nullopt;
    if (!n) {
      return invalid(e.line, fmt::format("'{}' object cannot be interpreted as an integer",
                                         type_name(args[i])));
    }
    // A single argument is the stop. Two or three arguments fill start, stop and step in order:
    // range(5) gives bounds {0, 5, 1}, and range(2, 8, 3) gives {2, 8, 3}.
    bounds[args.size() == 1 ? 1 : i] = *n;
  }
  auto [start, stop, step] = bounds;
  if (step == 0) return invalid(e.line, "range() arg 3 must not be zero");
  Wide count = 0;
  // Ceiling division in Wide, so stop - start cannot overflow. For range(2, 8, 3): (8 - 2 + 3 - 1)
  // / 3 = 2 items, which are 2 and 5.
  if (step > 0 && stop > start) count = (Wide{stop} - start + step - 1) / step;
  // For a negative step, range(5, 0, -2) gives (5 - 0 + 2 - 1) / 2 = 3 items, which are 5, 3 and
  // 1. An empty direction leaves count at 0.
  if (step < 0 && stop < start) count = (Wide{start} - stop - step - 1) / -step;
  // The count is checked before any item is built, so a huge range costs nothing.
  if (count > static_cast<Wide>(kMaxListItems)) {
    return limit(e.line, fmt::format("range() of more than {} items", kMaxListItems));
  }
  json out = json::array();
  for (Wide i = 0; i < count; ++i) out.push_back(static_cast<std::int64_t>(start + i * step));
  return Value::owned(std::move(out));
}

Result<Value> Renderer::method(const Expr& e) {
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
  // Checked only after the arguments are evaluated, so an error inside an argument is reported
  // first.
  if (obj->is_undefined()) return undefined_use(e.line, *obj);
  const MethodCall call{.e = e, .obj = *obj, .args = std::move(args)};
  const std::string& m = e.name;
  // Dispatch depends on the receiver: a loop offers only cycle, a map offers
  // items/keys/values/get, and a text offers the text methods.
  if (obj->is_loop()) {
    if (m == "cycle") return cycle_method(call);
  } else if (const json& value = obj->get(); value.is_object()) {
    if (m == "items" || m == "keys" || m == "values") return map_view_method(call);
    if (m == "get") return get_method(call);
    // A member with the method's name is a value, not a method, so calling it fails as "not
    // callable" rather than as undefined.
    if (value.contains(m)) {
      return invalid(e.line,
                     fmt::format("'{}' object is not callable", type_name(obj->part(value[m]))));
    }
  } else if (value.is_string()) {
    if (m == "lower" || m == "upper" || m == "title" || m == "capitalize") return case_method(call);
    if (m == "strip" || m == "lstrip" || m == "rstrip") return strip_method(call);
    if (m == "startswith" || m == "endswith") return affix_method(call);
    if (m == "replace") return replace_method(call);
    if (m == "split") return split_method(call);
  }
  // Any other name is treated as an undefined attribute, and using it fails.
  Value missing = undefined_attr(*obj, m);
  return undefined_use(e.line, missing);
}

Result<Value> Renderer::cycle_method(const MethodCall& call) {
  if (call.args.empty()) return invalid(call.e.line, "no items for cycling given");
  // Picks an argument by the loop's zero-based index modulo the argument count: index0 4 with
  // three arguments gives args[1].
  return call.args[call.obj.loop_state().index0 % call.args.size()];
}

// items, keys and values: lists in the map's key order.
Result<Value> Renderer::map_view_method(const MethodCall& call) {
  auto ok = call.arity(0, 0);
  if (!ok) return std::unexpected(ok.error());
  const json& map = call.obj.get();
  const std::string& m = call.name();
  json out = json::array();
  for (auto it = map.begin(); it != map.end(); ++it) {
    // items yields [key, value] pairs, and all three methods follow the object's own iteration
    // order.
    if (m == "items") out.push_back(json::array({it.key(), *it}));
    if (m == "keys") out.push_back(it.key());
    if (m == "values") out.push_back(*it);
  }
  return Value::owned(std::move(out));
}

Result<Value> Renderer::get_method(const MethodCall& call) {
  auto ok = call.arity(1, 2);
  if (!ok) return std::unexpected(ok.error());
  const json& map = call.obj.get();
  const auto& args = call.args;
  // Only a text key can match. A key of any other kind, or a missing one, gives the default.
  if (args[0].is_json() && args[0].get().is_string()) {
    auto it = map.find(args[0].get().get_ref<const std::string&>());
    if (it != map.end()) return call.obj.part(*it);
  }
  // The default is the second argument if given, otherwise none.
  return args.size() > 1 ? args[1] : Value::owned(json(nullptr));
}

Result<Value> Renderer::case_method(const MethodCall& call) {
  auto ok = call.arity(0, 0);
  if (!ok) return std::unexpected(ok.error());
  const std::string& s = call.obj.get().get_ref<const std::string&>();
  const std::string& m = call.name();
  if (m == "lower") return Value::owned(json(lower_text(s)));
  if (m == "upper") return Value::owned(json(upper_text(s)));
  if (m == "title") return Value::owned(json(title_text(s)));
  // capitalize is the only name left, since method sends only these four names here.
  return Value::owned(json(capitalize_text(s)));
}

Result<Value> Renderer::strip_method(const MethodCall& call) {
  auto ok = call.arity(0, 1);
  if (!ok) return std::unexpected(ok.error());
  std::optional<std::string> chars;
  if (call.has_arg(0)) {
    auto t = call.text_arg(0);
    if (!t) return std::unexpected(t.error());
    chars = *t;
  }
  const std::string& m = call.name();
  // lstrip trims only the left side, rstrip only the right, and strip both sides. chars stays
  // empty when no argument is given.
  return Value::owned(json(strip_chars(call.obj.get().get_ref<const std::string&>(), chars,
                                       m != "rstrip", m != "lstrip")));
}

Result<Value> Renderer::affix_method(const MethodCall& call) {
  auto ok = call.arity(1, 1);
  if (!ok) return std::unexpected(ok.error());
  const std::string& m = call.name();
  const Value& given = call.args[0];
  std::vector<std::string> options;
  // With a list, the call is true if any of its texts matches. A non-text member fails the call.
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
    // Returns at the first match, so an empty list gives false.
    if (hit) return Value::owned(json(true));
  }
  return Value::owned(json(false));
}

Result<Value> Renderer::replace_method(const MethodCall& call) {
  auto ok = call.arity(2, 3);
  if (!ok) return std::unexpected(ok.error());
  auto from = call.text_arg(0);
  if (!from) return std::unexpected(from.error());
  auto to = call.text_arg(1);
  if (!to) return std::unexpected(to.error());
  const auto& args = call.args;
  // -1 is what replace_text receives when no count is given.
  std::int64_t count = -1;
  if (args.size() > 2) {
    auto c = args[2].is_json() ? index_of(args[2].get()) : std::nullopt;
    if (!c) return invalid(call.e.line, "replace() count must be an integer");
    count = *c;
  }
  std::string out = replace_text(call.obj.get().get_ref<const std::string&>(), *from, *to, count);
  // replace can grow the text, so the result is checked against the output bound.
  auto size_ok = check_size(out.size(), call.e.line);
  if (!size_ok) return std::unexpected(size_ok.error());
  return Value::owned(json(std::move(out)));
}

Result<Value> Renderer::split_method(const MethodCall& call) {
  auto ok = call.arity(0, 2);
  if (!ok) return std::unexpected(ok.error());
  std::optional<std::string> sep;
  if (call.has_arg(0)) {
    auto t = call.text_arg(0);
    if (!t) return std::unexpected(t.error());
    // An empty separator is refused because it would match at pos without advancing, and the loop
    // below would never end.
    if (t->empty()) return invalid(call.e.line, "empty separator");
    sep = *t;
  }
  const auto& args = call.args;
  // A negative max leaves the splitting loops unbounded.
  std::int64_t max = -1;
  if (args.size() > 1) {
    auto c = args[1].is_json() ? index_of(args[1].get()) : std::nullopt;
    if (!c) return invalid(call.e.line, "split() maxsplit must be an integer");
    max = *c;
  }
  return Value::owned(split_text(call.obj.get().get_ref<const std::string&>(), sep, max));
}

json Renderer::split_text(std::string_view s, const std::optional<std::string>& sep,
                          std::int64_t max) {
  json out = json::array();
  std::int64_t splits = 0;
  if (sep) {
    std::size_t pos = 0;
    // Each hit ends a piece. After max splits, the rest becomes the last piece, separators
    // included: "a,b,,c".split(",", 2) gives ["a", "b", ",c"].
    while (max < 0 || splits < max) {
      std::size_t hit = s.find(*sep, pos);
      if (hit == std::string_view::npos) break;
      out.push_back(std::string(s.substr(pos, hit - pos)));
      pos = hit + sep->size();
      ++splits;
    }
    // The remainder is always pushed, so an empty text gives [""] and a trailing separator gives a
    // trailing empty piece.
    out.push_back(std::string(s.substr(pos)));
    return out;
  }
  // Runs of white space separate; none at either end.
  auto offsets = char_offsets(s);
  // offsets[i] is the byte where character i starts, and offsets[n] serves as the end byte, so n
  // counts characters.
  std::size_t n = offsets.size() - 1;
  auto space = [&](std::size_t i) {
    std::size_t p = offsets[i];
    // The character is decoded from its UTF-8 bytes at its offset before it is tested as white
    // space.
    return is_python_space(util::decode_utf8(s, p));
  };
  std::size_t i = 0;
  while (i < n) {
    while (i < n && space(i)) ++i;
    // White space at the end adds no empty piece, so "   " gives [].
    if (i >= n) break;
    // Once max splits are made, the rest, minus trailing white space, becomes one piece: "  a b  c
    // " with max 1 gives ["a", "b  c"].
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

}  // namespace velk::text_template::detail::render
