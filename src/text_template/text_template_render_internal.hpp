#pragma once
// The renderer of compiled templates, shared by the files that hold its pieces: scopes,
// statements, expressions and tests (text_template_render.cpp), filters
// (text_template_filters.cpp), global and method calls (text_template_calls.cpp), and the text
// helpers they use (text_template_text.cpp). Only those files include it.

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

namespace velk::text_template::detail::render {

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

inline std::unexpected<Failure> invalid(std::size_t line, std::string message) {
  return std::unexpected(Failure{TemplateError::Kind::Invalid, std::move(message), line});
}
inline std::unexpected<Failure> undefined_use(std::size_t line, const Value& v) {
  return std::unexpected(Failure{TemplateError::Kind::Undefined, v.undef().message(), line});
}
inline std::unexpected<Failure> limit(std::size_t line, std::string message) {
  return std::unexpected(Failure{TemplateError::Kind::Limit, std::move(message), line});
}

inline Value undefined_attr(const Value& owner, std::string name) {
  return Value::undefined(
      Undefined{Undefined::Origin::Attribute, std::move(name), owner_text(owner)});
}
inline Value undefined_element(const Value& owner, const json& key) {
  std::string name;
  append_repr(name, key);
  return Value::undefined(
      Undefined{Undefined::Origin::Element, std::move(name), owner_text(owner)});
}
inline Value undefined_hint(std::string hint) {
  return Value::undefined(Undefined{Undefined::Origin::Hint, std::move(hint), {}});
}

// Code point boundaries of UTF-8 text: offsets[i] is where character i starts; the last entry
// is the text's size.
std::vector<std::size_t> char_offsets(std::string_view s);
std::string upper_text(std::string_view s);
std::string lower_text(std::string_view s);
// Percent-encoding of UTF-8 bytes; letters, digits and _.-~ are kept, and "/" unless for a
// query string, where a space becomes "+".
void append_url_quoted(std::string& out, std::string_view s, bool for_query);
std::string html_escape(std::string_view s);
// Text with characters from `chars` (or white space when absent) removed at the chosen ends.
std::string strip_chars(std::string_view s, const std::optional<std::string>& chars, bool start,
                        bool end);
// Text.replace(old, new, count): an empty `old` inserts `new` around every character.
std::string replace_text(std::string_view s, std::string_view from, std::string_view to,
                         std::int64_t count);
std::string capitalize_text(std::string_view s);
// Words begin after runs of "-", white space and opening brackets.
std::string title_text(std::string_view s);

// The numeric value of a JSON number or boolean, for arithmetic.
struct Number {
  bool is_float = false;
  Wide i = 0;
  double d = 0;
  double as_double() const { return is_float ? d : static_cast<double>(i); }
};

inline std::optional<Number> number_of(const Value& v) {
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

inline std::optional<json> integer_json(Wide v) {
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
inline std::optional<std::int64_t> index_of(const json& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
  if (j.is_number_unsigned() && j.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(j.get<std::uint64_t>());
  }
  return std::nullopt;
}

// Walks the statement tree with a stack of scopes over the context, evaluating expressions to
// values. One renderer serves one render call.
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

  Value lookup(std::string_view name) const;
  void assign(std::string_view name, Value value);
  void push_scope() { scope_starts_.push_back(entries_.size()); }
  void pop_scope();
  Done check_size(std::size_t size, std::size_t line) const;

  // --- statements ---

  Done node(const Node& n, std::string& out);

  // The items a loop or a filter walks: list elements, map keys, characters of text; an
  // undefined value has none. Elements are borrowed from `seq`, which must outlive them.
  Result<std::vector<Value>> items_of(const Value& seq, std::size_t line);
  Done bind_targets(const Node& n, const Value& item);
  Done count_iteration(std::size_t line);
  Done for_loop(const Node& n, std::string& out);

  // --- expressions ---

  Result<Value> eval(const Expr& e);
  Result<Value> item_expr(const Expr& e);

  // `and` and `or` give back the operand that decided, unconverted.
  Result<Value> logical(const Expr& e);
  Result<Value> binary(const Expr& e);

  // The `~` operator: every operand as text, joined.
  Result<Value> concat(const Expr& e);

  // The inline `x if c else y`.
  Result<Value> conditional(const Expr& e);
  Result<Value> test_expr(const Expr& e);

  // A call of a value that is not a method or a global: nothing of the context is callable.
  Result<Value> call_value(const Expr& e);
  Result<Value> list_display(const Expr& e);
  Result<Value> dict_display(const Expr& e);
  Result<Value> loop_attribute(const Value& loop, std::string_view name, std::size_t line);
  Result<Value> attribute(const Value& obj, std::string_view name, std::size_t line);
  Result<Value> item(const Value& obj, const Value& key, std::size_t line);
  Result<std::optional<std::int64_t>> slice_bound(const ExprPtr& e, std::size_t line);
  Result<Value> slice(const Expr& e);
  Result<Value> unary(const Expr& e);
  Result<Value> integer_result(Wide v, std::size_t line);
  Result<Value> repeat(const Value& seq, Wide times, std::size_t line);
  Result<Value> arithmetic(BinaryOp op, const Value& a, const Value& b, std::size_t line);
  static std::unexpected<Failure> unsupported_operands(BinaryOp op, const Value& a, const Value& b,
                                                       std::size_t line);

  // `+` of two texts or two lists; a text or a list with anything else is refused here. Nullopt
  // for other operands.
  std::optional<Result<Value>> joined_sequences(const Value& a, const Value& b, std::size_t line);

  // Integers stay exact (an overflow is an error); a float on either side makes a float.
  Result<Value> number_arithmetic(BinaryOp op, const Value& a, const Value& b, const Number& x,
                                  const Number& y, std::size_t line);

  // Rounds toward negative infinity, as Python does.
  Result<Value> floor_division(const Number& x, const Number& y, bool floating, std::size_t line);

  // The remainder takes the sign of the divisor, as in Python.
  Result<Value> modulo(const Number& x, const Number& y, bool floating, std::size_t line);

  // A negative or float exponent makes a float; otherwise the power is exact or overflows.
  Result<Value> power(const Number& x, const Number& y, bool floating, std::size_t line);
  Result<bool> contains(const Value& container, const Value& needle, std::size_t line);
  Result<bool> compare_op(CompareOp op, const Value& a, const Value& b, std::size_t line);
  Result<Value> comparison(const Expr& e);

  // --- tests ---

  Result<bool> run_test(TestId id, const Value& v, const Expr* arg_expr, std::size_t line);
  Result<bool> test_value(TestId id, const Value& v, const Value& arg, std::size_t line);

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

  Result<Args> filter_args(const Expr& e);
  Result<std::optional<std::int64_t>> int_arg(const Args& a, std::size_t i, std::string_view what,
                                              std::size_t line);
  Result<std::string> text_arg(const Args& a, std::size_t i, std::string fallback);

  // The attribute of an item named by a dotted path ("user.name"), or undefined.
  Result<Value> item_attribute(const Value& subject, const Value& path, std::size_t line);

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

  Result<Value> filter(const Expr& e);
  Result<std::vector<Value>> sequence(const Value& v, std::size_t line);
  Result<Value> apply_filter(const Expr& e, FilterId id, const Value& v, const Args& a,
                             std::size_t line);

  // --- filters: one function each (a few share one, told apart by the call's id) ---

  Result<Value> abs_filter(const FilterCall& call);
  Result<Value> default_filter(const FilterCall& call);
  Result<Value> first_last_filter(const FilterCall& call);
  Result<Value> float_filter(const FilterCall& call);
  Result<Value> int_filter(const FilterCall& call);
  Result<Value> items_filter(const FilterCall& call);
  Result<Value> join_filter(const FilterCall& call);
  Result<Value> length_filter(const FilterCall& call);
  Result<Value> list_reverse_filter(const FilterCall& call);
  Result<Value> map_filter(const FilterCall& call);
  Result<Value> select_reject_filter(const FilterCall& call);
  Result<Value> ordered_filter(const FilterCall& call);
  Result<Value> replace_filter(const FilterCall& call);
  Result<Value> round_filter(const FilterCall& call);
  Result<Value> string_filter(const FilterCall& call);
  Result<Value> sum_filter(const FilterCall& call);
  Result<Value> tojson_filter(const FilterCall& call);
  Result<Value> trim_filter(const FilterCall& call);
  Result<Value> truncate_filter(const FilterCall& call);
  Result<Value> urlencode_filter(const FilterCall& call);
  static std::optional<double> parse_float(std::string_view s);
  static std::optional<Wide> parse_int(std::string_view s, std::int64_t base);
  Result<Value> truncate(const Value& v, const Args& a, std::size_t line);

  // sort, unique, min and max: items ordered by value, text without regard to case unless
  // case_sensitive, or by an attribute.
  Result<Value> ordered(FilterId id, const Value& v, const Args& a, std::size_t line);

  // --- calls ---

  Result<Value> global(const Expr& e);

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

  Result<Value> method(const Expr& e);
  static Result<Value> cycle_method(const MethodCall& call);
  static Result<Value> map_view_method(const MethodCall& call);
  static Result<Value> get_method(const MethodCall& call);
  static Result<Value> case_method(const MethodCall& call);
  static Result<Value> strip_method(const MethodCall& call);

  // startswith and endswith: one text or a list of them.
  static Result<Value> affix_method(const MethodCall& call);
  Result<Value> replace_method(const MethodCall& call);
  static Result<Value> split_method(const MethodCall& call);
  static json split_text(std::string_view s, const std::optional<std::string>& sep,
                         std::int64_t max);

  const json& context_;
  const TemplateLimits& limits_;
  std::deque<Entry> entries_;
  std::vector<std::size_t> scope_starts_;
  std::size_t iterations_ = 0;
};

}  // namespace velk::text_template::detail::render
