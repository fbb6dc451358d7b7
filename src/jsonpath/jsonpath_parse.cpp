// The JSONPath parser: query text to the tree of jsonpath_query.hpp, each filter expression
// checked for its static type and each function call for its arguments as it is read.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "jsonio/json_escape.hpp"
#include "jsonpath/iregexp.hpp"
#include "jsonpath/jsonpath_query.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace velk::jsonpath::detail {

namespace {

// Each entry holds the name, id, parameter types and result type. The table is a function-local
// static, so the FunctionInfo pointers that call() stores in the tree stay valid for the life of
// the program.
const std::vector<FunctionInfo>& functions() {
  static const std::vector<FunctionInfo> table = {
      {"length", Function::Length, {ExprType::Value}, ExprType::Value},
      {"count", Function::Count, {ExprType::Nodes}, ExprType::Value},
      {"match", Function::Match, {ExprType::Value, ExprType::Value}, ExprType::Logical},
      {"search", Function::Search, {ExprType::Value, ExprType::Value}, ExprType::Logical},
      {"value", Function::Value, {ExprType::Nodes}, ExprType::Value},
  };
  return table;
}

// 2^53 - 1 is the largest bound below which every integer is exact in a double; indexes and slice
// bounds must lie within it.
constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
using util::ascii::is_digit;
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The parser's text of a fault in a quoted name's escape: whatever goes wrong past a high
// surrogate leaves it without its low half.
std::string escape_fault_text(jsonio::EscapeError error) {
  using Fault = jsonio::EscapeFault;
  // Any fault after a high surrogate, or a missing or wrong low half, is reported as the unpaired
  // high surrogate, whatever the underlying fault was.
  if (error.after_high_surrogate || error.fault == Fault::NoLowHalf ||
      error.fault == Fault::NotLowHalf)
    return "high surrogate without its low half";
  switch (error.fault) {
    case Fault::Truncated:
    case Fault::NotHex:
      return "invalid \\u escape";
    case Fault::LoneLowSurrogate:
      return "lone low surrogate in \\u escape";
    default:
      return "invalid escape";
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<QueryAst, JsonPathError> run() {
    // Malformed UTF-8 is refused before any parsing, so the scanning below only sees well-formed
    // text.
    if (!util::is_valid_utf8(s_)) {
      return std::unexpected(
          JsonPathError{"expression is not valid UTF-8", util::valid_utf8_prefix(s_)});
    }
    // The query must start with $ itself; even a leading blank is refused.
    if (at_end() || peek() != '$') return fail("expected '$' at the start of the query");
    QueryAst q = query_after_root(false);
    if (failed_) return std::unexpected(*failed_);
    // Anything left over, trailing blanks included, is an error, because query_after_root gives
    // back blanks it did not use.
    if (!at_end()) return fail(unexpected_here());
    return q;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  void skip_blank() {
    while (!at_end() && is_blank(peek())) ++pos_;
  }

  // fail returns at once from run. Deeper code uses set_failure instead and unwinds by checking
  // failed_.
  std::unexpected<JsonPathError> fail(std::string message) {
    return std::unexpected(JsonPathError{std::move(message), pos_});
  }
  // Records the first failure; parsing unwinds by checking failed_.
  void set_failure(std::string message, std::size_t at) {
    // Only the first failure is kept, so the message and position name the earliest problem found.
    if (!failed_) failed_ = JsonPathError{std::move(message), at};
  }
  void set_failure(std::string message) { set_failure(std::move(message), pos_); }

  std::string unexpected_here() const {
    if (at_end()) return "unexpected end of query";
    std::size_t len = 1;
    // The whole UTF-8 character is quoted in the message, not just its first byte.
    util::utf8_sequence_at(s_, pos_, len);
    return fmt::format("unexpected character '{}'", s_.substr(pos_, len));
  }

  // At the $ or @; reads the identifier and every segment that follows.
  QueryAst query_after_root(bool relative) {
    QueryAst q;
    q.relative = relative;
    // Skips the $ or @.
    ++pos_;
    while (!failed_) {
      // Blanks before a segment are consumed only if a segment follows. Otherwise they are
      // restored for the caller, such as before '==' or ']'.
      std::size_t save = pos_;
      skip_blank();
      if (peek() == '[' || peek() == '.') {
        q.segments.push_back(segment());
        const Segment& seg = q.segments.back();
        // Only non-descendant segments with a single name or index keep the query singular: $.a[0]
        // stays singular, while $.a[*], $..a and $['a','b'] do not.
        if (seg.descendant || seg.selectors.size() != 1 ||
            (seg.selectors[0].kind != Selector::Kind::Name &&
             seg.selectors[0].kind != Selector::Kind::Index)) {
          q.singular = false;
        }
      } else {
        pos_ = save;
        break;
      }
    }
    return q;
  }

  Segment segment() {
    Segment seg;
    // A descendant segment is followed by a bracket, a wildcard or a shorthand name. '..' alone
    // ends in shorthand's error.
    if (peek() == '.' && peek(1) == '.') {
      seg.descendant = true;
      pos_ += 2;
      if (peek() == '[') {
        bracketed(seg);
      } else if (peek() == '*') {
        ++pos_;
        seg.selectors.push_back(Selector{.kind = Selector::Kind::Wildcard});
      } else {
        shorthand(seg);
      }
      return seg;
    }
    if (peek() == '.') {
      ++pos_;
      if (peek() == '*') {
        ++pos_;
        seg.selectors.push_back(Selector{.kind = Selector::Kind::Wildcard});
      } else {
        shorthand(seg);
      }
      return seg;
    }
    // Only '[' reaches this point, since query_after_root calls segment on '[' or '.'.
    bracketed(seg);
    return seg;
  }

  // A name may start with a letter, an underscore, or any non-ASCII code point outside the
  // surrogate range; digits are allowed only after the first character.
  static bool name_first(char32_t cp) {
    return cp == '_' || (cp < 0x80 && is_alpha(static_cast<char>(cp))) ||
           (cp >= 0x80 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0x10FFFF);
  }

  void shorthand(Segment& seg) {
    std::size_t start = pos_;
    while (!at_end()) {
      std::size_t p = pos_;
      char32_t cp = util::decode_utf8(s_, p);
      // ".a1" reads the name a1, while ".1a" reads nothing and fails.
      bool ok = pos_ == start ? name_first(cp) : (name_first(cp) || (cp >= '0' && cp <= '9'));
      if (!ok) break;
      pos_ = p;
    }
    if (pos_ == start) {
      set_failure(
          at_end() ? "expected a member name after '.'"
                   : fmt::format("expected a member name, found {}", unexpected_here().substr(11)));
      return;
    }
    Selector sel;
    sel.kind = Selector::Kind::Name;
    sel.name = std::string(s_.substr(start, pos_ - start));
    seg.selectors.push_back(std::move(sel));
  }

  void bracketed(Segment& seg) {
    ++pos_;  // [
    skip_blank();
    // Selectors are separated by commas, with blanks allowed around them, until ']' closes the
    // bracket.
    while (!failed_) {
      seg.selectors.push_back(selector());
      if (failed_) return;
      skip_blank();
      if (peek() == ',') {
        ++pos_;
        skip_blank();
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return;
      }
      // The loop then ends because failed_ is set.
      set_failure(at_end() ? "missing ']'" : unexpected_here());
    }
  }

  Selector selector() {
    Selector sel;
    char c = peek();
    if (c == '\'' || c == '"') {
      sel.kind = Selector::Kind::Name;
      sel.name = string_literal();
      return sel;
    }
    if (c == '*') {
      ++pos_;
      sel.kind = Selector::Kind::Wildcard;
      return sel;
    }
    if (c == '?') {
      ++pos_;
      sel.kind = Selector::Kind::Filter;
      skip_blank();
      // A filter is a whole logical expression, checked so that it yields a truth value rather
      // than a bare value.
      sel.filter = logical_or();
      if (!failed_) check_logical(*sel.filter);
      return sel;
    }
    // An index or a slice: [start] : [end] [: [step]]
    std::optional<std::int64_t> first;
    if (c == '-' || util::ascii::is_digit(c)) {
      first = integer();
      if (failed_) return sel;
    }
    std::size_t save = pos_;
    skip_blank();
    // Without a colon this is an index, so "[3]" is an index while "[3:]" and "[:]" are slices.
    if (peek() != ':') {
      pos_ = save;
      if (!first) {
        set_failure(at_end() ? "expected a selector" : unexpected_here());
        return sel;
      }
      sel.kind = Selector::Kind::Index;
      sel.index = *first;
      return sel;
    }
    ++pos_;
    sel.kind = Selector::Kind::Slice;
    // Omitted parts stay unset, or keep Selector's default for the step; slice picks the bounds
    // from them at evaluation.
    sel.start = first;
    skip_blank();
    if (peek() == '-' || util::ascii::is_digit(peek())) {
      sel.end = integer();
      if (failed_) return sel;
      skip_blank();
    }
    if (peek() == ':') {
      ++pos_;
      skip_blank();
      if (peek() == '-' || util::ascii::is_digit(peek())) {
        sel.step = integer();
      }
    }
    return sel;
  }

  // int = "0" / ["-"] DIGIT1 *DIGIT, within the exact range of a double.
  std::int64_t integer() {
    std::size_t start = pos_;
    bool negative = peek() == '-';
    if (negative) ++pos_;
    if (!util::ascii::is_digit(peek())) {
      set_failure("expected digits");
      return 0;
    }
    // "0" alone is accepted; "-0" and forms like "01" are refused, with the error at the start of
    // the number.
    if (peek() == '0' && (negative || util::ascii::is_digit(peek(1)))) {
      set_failure(negative ? "'-0' is not an index" : "leading zeros are not allowed", start);
      return 0;
    }
    std::int64_t value = 0;
    while (util::ascii::is_digit(peek())) {
      // The loop stops once value passes the bound. Since value is at most 2^53 - 1 before the
      // multiply, value*10+9 cannot overflow int64; 9007199254740992 (2^53) therefore ends above
      // the bound and is refused.
      if (value > kMaxSafeInteger) break;
      value = value * 10 + (peek() - '0');
      ++pos_;
    }
    if (value > kMaxSafeInteger || util::ascii::is_digit(peek())) {
      set_failure("integer out of range", start);
      return 0;
    }
    return negative ? -value : value;
  }

  // A quoted string at pos_: '...' or "..." with the JSON escapes and \' inside '...'.
  std::string string_literal() {
    // The opening quote decides both the closing quote and which escapes are allowed.
    char quote = peek();
    std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      if (at_end()) {
        set_failure("unterminated string", start);
        return out;
      }
      char c = peek();
      if (c == quote) {
        ++pos_;
        return out;
      }
      // Raw control characters must be written as escapes.
      if (static_cast<unsigned char>(c) < 0x20) {
        set_failure("control character in string");
        return out;
      }
      if (c != '\\') {
        // Other bytes, including each byte of a multibyte character, are copied as they are.
        out += c;
        ++pos_;
        continue;
      }
      const std::size_t esc = pos_;
      ++pos_;
      if (at_end()) {
        set_failure("invalid escape", esc);
        return out;
      }
      const auto syntax =
          quote == '"' ? jsonio::EscapeSyntax::Json : jsonio::EscapeSyntax::JsonSingleQuoted;
      // On success decode_escape moves pos_ past the escape and appends the decoded text to out. A
      // failure is reported at the backslash.
      if (auto bad = jsonio::decode_escape(s_, pos_, &out, syntax); !bad) {
        set_failure(escape_fault_text(bad.error()), esc);
        return out;
      }
    }
  }

  // --- filter expressions ---

  std::unique_ptr<Expr> make(Expr::Kind kind, std::size_t at) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->position = at;
    return e;
  }

  // Every logical expression and comparable counts one level, whichever query or filter it
  // sits in, so nested filters are bounded as well.
  struct Nest {
    // Counts depth for as long as this frame is active; the destructor undoes the count on every
    // return path.
    explicit Nest(Parser& p) : parser(p) { ++parser.nesting_; }
    ~Nest() { --parser.nesting_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    Parser& parser;
  };

  bool enter() {
    // The counter has already been raised, so depth 64 passes and depth 65 fails.
    if (nesting_ > JsonPath::kMaxNesting) {
      set_failure("expression nested too deeply");
      return false;
    }
    return true;
  }

  // logical-or := logical-and (S "||" S logical-and)*
  std::unique_ptr<Expr> logical_or(bool bare_allowed = false) {
    Nest nest(*this);
    // On failure a placeholder literal is returned; callers check failed_ before using it.
    if (!enter()) return make(Expr::Kind::Literal, pos_);
    std::size_t at = pos_;
    auto left = logical_and(bare_allowed);
    if (failed_) return left;
    std::unique_ptr<Expr> node;
    while (true) {
      std::size_t save = pos_;
      skip_blank();
      if (peek() != '|' || peek(1) != '|') {
        pos_ = save;
        break;
      }
      pos_ += 2;
      skip_blank();
      // The Or node is made only at the first "||", so a single operand comes back unwrapped; a
      // bare value can then still be a function argument. Only once joined are the operands
      // checked as truth values.
      if (!node) {
        node = make(Expr::Kind::Or, at);
        check_logical(*left);
        node->args.push_back(std::move(left));
      }
      // Only the first operand may be bare, so a literal after "||" fails its check.
      auto right = logical_and(false);
      if (failed_) return node;
      check_logical(*right);
      node->args.push_back(std::move(right));
    }
    return node ? std::move(node) : std::move(left);
  }

  std::unique_ptr<Expr> logical_and(bool bare_allowed) {
    std::size_t at = pos_;
    auto left = basic(bare_allowed);
    if (failed_) return left;
    std::unique_ptr<Expr> node;
    while (true) {
      std::size_t save = pos_;
      skip_blank();
      if (peek() != '&' || peek(1) != '&') {
        pos_ = save;
        break;
      }
      pos_ += 2;
      skip_blank();
      if (!node) {
        node = make(Expr::Kind::And, at);
        check_logical(*left);
        node->args.push_back(std::move(left));
      }
      auto right = basic(false);
      if (failed_) return node;
      check_logical(*right);
      node->args.push_back(std::move(right));
    }
    return node ? std::move(node) : std::move(left);
  }

  std::optional<CompareOp> comparison_op() {
    char a = peek(), b = peek(1);
    if (a == '=' && b == '=') return pos_ += 2, CompareOp::Eq;
    if (a == '!' && b == '=') return pos_ += 2, CompareOp::Ne;
    if (a == '<' && b == '=') return pos_ += 2, CompareOp::Le;
    if (a == '>' && b == '=') return pos_ += 2, CompareOp::Ge;
    if (a == '<') return pos_ += 1, CompareOp::Lt;
    if (a == '>') return pos_ += 1, CompareOp::Gt;
    return std::nullopt;
  }

  // basic := paren / "!" S (paren / test) / comparison / test
  std::unique_ptr<Expr> basic(bool bare_allowed) {
    std::size_t at = pos_;
    // "!" applies to a parenthesized expression or to a test, meaning a query or logical call; a
    // literal is refused.
    if (peek() == '!') {
      ++pos_;
      skip_blank();
      auto node = make(Expr::Kind::Not, at);
      std::unique_ptr<Expr> inner;
      if (peek() == '(') {
        inner = paren();
      } else {
        std::size_t inner_at = pos_;
        inner = comparable();
        if (failed_) return node;
        if (inner->kind == Expr::Kind::Literal) {
          set_failure("'!' applies to a test or a parenthesized expression", inner_at);
          return node;
        }
        std::size_t save = pos_;
        skip_blank();
        // "!@.a == 1" is refused, since '!' would bind only to the left side of the comparison.
        if (comparison_op()) {
          set_failure("'!' applies to a test or a parenthesized expression", at);
          return node;
        }
        // Restores the blanks for whatever token follows.
        pos_ = save;
      }
      if (failed_) return node;
      check_logical(*inner);
      node->args.push_back(std::move(inner));
      return node;
    }
    if (peek() == '(') return paren();
    auto left = comparable();
    if (failed_) return left;
    std::size_t save = pos_;
    skip_blank();
    std::size_t op_at = pos_;
    auto op = comparison_op();
    if (!op) {
      pos_ = save;
      // A lone literal is allowed only where a function argument is read, since call passes
      // bare_allowed true.
      if (left->kind == Expr::Kind::Literal && !bare_allowed) {
        set_failure("a literal must be compared with something", left->position);
      }
      return left;
    }
    skip_blank();
    auto right = comparable();
    if (failed_) return right;
    // Both sides are checked only after the whole comparison has parsed, so errors name the
    // offending side's position.
    check_comparable(*left);
    check_comparable(*right);
    (void)op_at;
    // A comparison takes the left operand's position.
    auto node = make(Expr::Kind::Compare, left->position);
    node->op = *op;
    node->args.push_back(std::move(left));
    node->args.push_back(std::move(right));
    return node;
  }

  std::unique_ptr<Expr> paren() {
    ++pos_;  // (
    skip_blank();
    auto inner = logical_or();
    if (failed_) return inner;
    skip_blank();
    if (peek() != ')') {
      set_failure(at_end() ? "missing ')'" : unexpected_here());
      return inner;
    }
    ++pos_;
    // Parenthesized content must be a truth value: "(1)" is refused.
    check_logical(*inner);
    return inner;
  }

  // A literal, a query or a function call.
  std::unique_ptr<Expr> comparable() {
    Nest nest(*this);
    if (!enter()) return make(Expr::Kind::Literal, pos_);
    std::size_t at = pos_;
    char c = peek();
    // @ starts a query relative to the current node, $ one from the root.
    if (c == '@' || c == '$') {
      auto node = make(Expr::Kind::Query, at);
      node->query = query_after_root(c == '@');
      return node;
    }
    if (c == '\'' || c == '"') {
      auto node = make(Expr::Kind::Literal, at);
      node->literal = string_literal();
      return node;
    }
    if (c == '-' || util::ascii::is_digit(c)) return number();
    // A lower-case word is a function name when '(' follows with no blank between; otherwise it
    // must be true, false or null.
    if (c >= 'a' && c <= 'z') {
      std::size_t end = pos_;
      while (end < s_.size() && ((s_[end] >= 'a' && s_[end] <= 'z') ||
                                 util::ascii::is_digit(s_[end]) || s_[end] == '_')) {
        ++end;
      }
      std::string_view word = s_.substr(pos_, end - pos_);
      // pos_ still sits at the word, so call records the function's position there.
      if (end < s_.size() && s_[end] == '(') return call(word, end);
      auto node = make(Expr::Kind::Literal, at);
      if (word == "true") {
        node->literal = true;
      } else if (word == "false") {
        node->literal = false;
      } else if (word == "null") {
        node->literal = nullptr;
      } else {
        set_failure(fmt::format("unknown name '{}'", word));
        return node;
      }
      pos_ = end;
      return node;
    }
    set_failure(at_end() ? "unexpected end of query" : unexpected_here());
    return make(Expr::Kind::Literal, at);
  }

  // number := (int / "-0") [ "." 1*DIGIT ] [ ("e" / "E") ["-" / "+"] 1*DIGIT ]
  std::unique_ptr<Expr> number() {
    std::size_t start = pos_;
    auto node = make(Expr::Kind::Literal, start);
    if (peek() == '-') ++pos_;
    if (!util::ascii::is_digit(peek())) {
      set_failure("expected digits");
      return node;
    }
    // "0" and "-0" are allowed alone or before a fraction or exponent, while "01" and "-01" are
    // refused.
    if (peek() == '0' && util::ascii::is_digit(peek(1))) {
      set_failure("leading zeros are not allowed", start);
      return node;
    }
    while (util::ascii::is_digit(peek())) ++pos_;
    bool integral = true;
    if (peek() == '.') {
      integral = false;
      ++pos_;
      if (!util::ascii::is_digit(peek())) {
        set_failure("expected digits after '.'");
        return node;
      }
      while (util::ascii::is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!util::ascii::is_digit(peek())) {
        set_failure("expected digits in the exponent");
        return node;
      }
      while (util::ascii::is_digit(peek())) ++pos_;
    }
    std::string_view text = s_.substr(start, pos_ - start);
    // A plain integer that fits int64 stays an integer literal. Otherwise it is read as a double,
    // so 1e2 becomes 100.0 and 99999999999999999999 becomes a float.
    if (integral) {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && p == text.data() + text.size()) {
        // -0 stays a float so that it compares like the number it is.
        if (v == 0 && text[0] == '-') {
          node->literal = -0.0;
        } else {
          node->literal = v;
        }
        return node;
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // Values beyond double's range, such as 1e400, are refused.
    if (ec == std::errc::result_out_of_range) {
      set_failure("number out of range", start);
      return node;
    }
    node->literal = d;
    return node;
  }

  std::unique_ptr<Expr> call(std::string_view name, std::size_t paren_at) {
    std::size_t at = pos_;
    auto node = make(Expr::Kind::Call, at);
    for (const auto& f : functions()) {
      // The whole table is scanned; the names shown are distinct, so at most one entry matches.
      if (f.name == name) node->function = &f;
    }
    if (!node->function) {
      set_failure(fmt::format("unknown function '{}'", name));
      return node;
    }
    // Parsing resumes just past '('. An empty list is read as zero arguments and left to the arity
    // check.
    pos_ = paren_at + 1;
    skip_blank();
    if (peek() != ')') {
      while (!failed_) {
        std::size_t arg_at = pos_;
        // Each argument is read as a logical expression with bare values allowed, so a literal,
        // query or call stays as itself. Its position is then reset to where the argument begins.
        auto arg = logical_or(true);
        if (failed_) return node;
        arg->position = arg_at;
        node->args.push_back(std::move(arg));
        skip_blank();
        if (peek() == ',') {
          ++pos_;
          skip_blank();
          continue;
        }
        break;
      }
    }
    if (failed_) return node;
    if (peek() != ')') {
      set_failure(at_end() ? "missing ')'" : unexpected_here());
      return node;
    }
    ++pos_;
    const auto& params = node->function->params;
    // The arity error points at the function name, e.g. "function 'count' takes 1 argument, given
    // 2".
    if (node->args.size() != params.size()) {
      set_failure(fmt::format("function '{}' takes {} argument{}, given {}", name, params.size(),
                              params.size() == 1 ? "" : "s", node->args.size()),
                  at);
      return node;
    }
    // Each argument must match its parameter's static type.
    for (std::size_t i = 0; i < params.size(); ++i) check_argument(*node->args[i], params[i]);
    if (!failed_ &&
        (node->function->id == Function::Match || node->function->id == Function::Search)) {
      const Expr& pattern = *node->args[1];
      // A literal pattern is compiled once here. A non-string literal, or one the translator or
      // RE2 refuses, sets regex_invalid, so every evaluation answers false at once.
      if (pattern.kind == Expr::Kind::Literal) {
        if (pattern.literal.is_string()) {
          node->regex = compile_iregexp(pattern.literal.get_ref<const std::string&>());
        }
        node->regex_invalid = node->regex == nullptr;
      }
    }
    return node;
  }

  // --- well-typedness ---

  static bool is_bare(const Expr& e) {
    return e.kind == Expr::Kind::Literal || e.kind == Expr::Kind::Query ||
           e.kind == Expr::Kind::Call;
  }

  // `e` stands where a truth value is needed.
  void check_logical(const Expr& e) {
    // Skips the check once a failure is recorded, keeping the first message.
    if (failed_) return;
    if (e.kind == Expr::Kind::Literal) {
      set_failure("a literal must be compared with something", e.position);
    } else if (e.kind == Expr::Kind::Call && e.function->result == ExprType::Value) {
      set_failure(
          fmt::format("the result of '{}' must be compared with something", e.function->name),
          e.position);
    }
  }

  // `e` is one side of a comparison.
  void check_comparable(const Expr& e) {
    if (failed_) return;
    // A query like @.* may select several nodes, so it cannot be compared.
    if (e.kind == Expr::Kind::Query && !e.query.singular) {
      set_failure("a query that can select several nodes cannot be compared", e.position);
    } else if (e.kind == Expr::Kind::Call && e.function->result != ExprType::Value) {
      set_failure(fmt::format("the result of '{}' cannot be compared", e.function->name),
                  e.position);
    } else if (!is_bare(e)) {
      set_failure("expected a value to compare", e.position);
    }
  }

  void check_argument(const Expr& e, ExprType param) {
    if (failed_) return;
    switch (param) {
      case ExprType::Value:
        if (e.kind == Expr::Kind::Literal) return;
        // A value parameter takes a literal, a singular query or a value function, so length(@.*)
        // is refused.
        if (e.kind == Expr::Kind::Query && e.query.singular) return;
        if (e.kind == Expr::Kind::Call && e.function->result == ExprType::Value) return;
        set_failure("argument must be a value (a literal, a singular query or a value function)",
                    e.position);
        return;
      case ExprType::Nodes:
        // A nodes parameter takes any query, singular or not.
        if (e.kind == Expr::Kind::Query) return;
        if (e.kind == Expr::Kind::Call && e.function->result == ExprType::Nodes) return;
        set_failure("argument must be a query", e.position);
        return;
      case ExprType::Logical:
        check_logical(e);
        return;
    }
  }

  // A view of the caller's text; parse_query builds and runs the parser in one expression, so the
  // text outlives it.
  std::string_view s_;
  std::size_t pos_ = 0;
  std::optional<JsonPathError> failed_;
  // Current depth of logical expressions and comparables, raised by Nest and checked by enter.
  std::size_t nesting_ = 0;
};

}  // namespace

std::expected<QueryAst, JsonPathError> parse_query(std::string_view text) {
  return Parser(text).run();
}

}  // namespace velk::jsonpath::detail
