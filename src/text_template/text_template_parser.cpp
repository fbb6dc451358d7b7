// The parser of text templates: the lexer's tokens to the statement tree of
// text_template_ast.hpp, with every filter and test a template names checked against the ones
// known here. Operator precedence, from loosest to tightest: "x if c else y", or, and, not,
// comparisons and "in", + and -, ~, * / // %, **, unary - and +, then member access, calls,
// filters and tests, which bind to the operand just before them.

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "text_template/text_template_ast.hpp"
#include "text_template/text_template_lexer.hpp"
#include "util/utf8.hpp"

namespace velk::text_template::detail {
namespace {

using nlohmann::json;

// --- filters, tests and globals known at compile time ---

struct Param {
  // The name a written argument is matched against in bind; when required is true, bind fails
  // unless some argument fills this slot.
  std::string_view name;
  bool required = false;
};

// The filter names a template may write, each tied to its FilterId. Params are listed in
// positional order, which is the order bind uses. Several names can share one id, as "d" and
// "default", or "count" and "length".
struct FilterSpec {
  std::string_view name;
  FilterId id;
  std::vector<Param> params;
};

// The table is a function-local static, built on the first call and kept for the life of the
// program, so pointers into it stay valid. Example: "replace" takes old, new and count, so
// `replace("a", "b")` binds old="a" and new="b" and leaves count empty.
const std::vector<FilterSpec>& filter_specs() {
  static const std::vector<FilterSpec> table = {
      {"abs", FilterId::Abs, {}},
      {"capitalize", FilterId::Capitalize, {}},
      {"count", FilterId::Length, {}},
      {"d", FilterId::Default, {{"default_value"}, {"boolean"}}},
      {"default", FilterId::Default, {{"default_value"}, {"boolean"}}},
      {"e", FilterId::Escape, {}},
      {"escape", FilterId::Escape, {}},
      {"first", FilterId::First, {}},
      {"float", FilterId::Float, {{"default"}}},
      {"int", FilterId::Int, {{"default"}, {"base"}}},
      {"items", FilterId::Items, {}},
      {"join", FilterId::Join, {{"d"}, {"attribute"}}},
      {"last", FilterId::Last, {}},
      {"length", FilterId::Length, {}},
      {"list", FilterId::List, {}},
      {"lower", FilterId::Lower, {}},
      {"map", FilterId::Map, {{"filter"}, {"attribute"}, {"default"}}},
      {"max", FilterId::Max, {{"case_sensitive"}, {"attribute"}}},
      {"min", FilterId::Min, {{"case_sensitive"}, {"attribute"}}},
      {"reject", FilterId::Reject, {{"test"}, {"value"}}},
      {"rejectattr", FilterId::RejectAttr, {{"attribute", true}, {"test"}, {"value"}}},
      {"replace", FilterId::Replace, {{"old", true}, {"new", true}, {"count"}}},
      {"reverse", FilterId::Reverse, {}},
      {"round", FilterId::Round, {{"precision"}, {"method"}}},
      {"safe", FilterId::Safe, {}},
      {"select", FilterId::Select, {{"test"}, {"value"}}},
      {"selectattr", FilterId::SelectAttr, {{"attribute", true}, {"test"}, {"value"}}},
      {"sort", FilterId::Sort, {{"reverse"}, {"case_sensitive"}, {"attribute"}}},
      {"string", FilterId::String, {}},
      {"sum", FilterId::Sum, {{"attribute"}, {"start"}}},
      {"title", FilterId::Title, {}},
      {"tojson", FilterId::ToJson, {{"indent"}}},
      {"trim", FilterId::Trim, {{"chars"}}},
      {"truncate", FilterId::Truncate, {{"length"}, {"killwords"}, {"end"}, {"leeway"}}},
      {"unique", FilterId::Unique, {{"case_sensitive"}, {"attribute"}}},
      {"upper", FilterId::Upper, {}},
      {"urlencode", FilterId::UrlEncode, {}},
  };
  // find_filter scans this table in order, so the first entry with a matching name wins.
  return table;
}

// One test a template may name after "is" or pass to select and reject. Arity decides whether
// test() builds one required "value" parameter or none.
struct TestSpec {
  std::string_view name;
  TestId id;
  std::size_t arity;  // 0 or 1 argument
};

// Besides word names, symbolic names such as "==", ">=" and "<" stand for the same TestIds as
// "eq", "ge" and "lt". That lets `select(">", 3)` name a comparison test.
const std::vector<TestSpec>& test_specs() {
  static const std::vector<TestSpec> table = {
      {"boolean", TestId::Boolean, 0},
      {"defined", TestId::Defined, 0},
      {"divisibleby", TestId::DivisibleBy, 1},
      {"eq", TestId::Eq, 1},
      {"equalto", TestId::Eq, 1},
      {"==", TestId::Eq, 1},
      {"even", TestId::Even, 0},
      {"false", TestId::False, 0},
      {"float", TestId::Float, 0},
      {"ge", TestId::Ge, 1},
      {">=", TestId::Ge, 1},
      {"gt", TestId::Gt, 1},
      {"greaterthan", TestId::Gt, 1},
      {">", TestId::Gt, 1},
      {"in", TestId::In, 1},
      {"integer", TestId::Integer, 0},
      {"iterable", TestId::Iterable, 0},
      {"le", TestId::Le, 1},
      {"<=", TestId::Le, 1},
      {"lt", TestId::Lt, 1},
      {"lessthan", TestId::Lt, 1},
      {"<", TestId::Lt, 1},
      {"mapping", TestId::Mapping, 0},
      {"ne", TestId::Ne, 1},
      {"!=", TestId::Ne, 1},
      {"none", TestId::None, 0},
      {"number", TestId::Number, 0},
      {"odd", TestId::Odd, 0},
      {"sequence", TestId::Sequence, 0},
      {"string", TestId::String, 0},
      {"true", TestId::True, 0},
      {"undefined", TestId::Undefined, 0},
  };
  return table;
}

// A linear scan that returns the first entry whose name matches, or nullptr for an unknown name.
// The pointer refers into the static table.
const FilterSpec* find_filter(std::string_view name) {
  for (const auto& f : filter_specs()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Works like find_filter, over the test table.
const TestSpec* find_test(std::string_view name) {
  for (const auto& t : test_specs()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// --- parser ---

class Parser {
 public:
  // The parser takes ownership of the tokens. cur() and peek() index into them without checking
  // for emptiness, so the list must hold at least one token, the last being End, as lex produces.
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  // statements({}) has no stop names, so it returns either at End or after a failure. The End
  // check reports any other stopping point as an unexpected token. Whichever failure was recorded
  // first is the one returned.
  std::expected<Body, Failure> run() {
    Body body = statements({});
    if (!failure_ && cur().type != Tok::End) unexpected();
    if (failure_) return std::unexpected(*failure_);
    return body;
  }

 private:
  // A depth guard that raises depth_ when built and lowers it when destroyed, so every return path
  // restores the count. Copying is deleted, so each guard accounts for exactly one increment.
  struct Nest {
    explicit Nest(Parser& p) : parser(p) { ++parser.depth_; }
    ~Nest() { --parser.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    Parser& parser;
  };
  // Once depth passes kMaxNesting, this records a failure. Callers then return an empty or
  // placeholder result, so the recursion unwinds without going deeper. run() discards the partial
  // tree because a failure is set.
  bool too_deep() {
    if (depth_ <= kMaxNesting) return false;
    fail("template nested too deeply");
    return true;
  }

  // i_ is always a valid index, because next() never moves past the last token.
  const Token& cur() const { return t_[i_]; }
  // Clamps to the last token (End), so looking ahead past the end sees End rather than reading out
  // of range.
  const Token& peek(std::size_t n = 1) const { return t_[std::min(i_ + n, t_.size() - 1)]; }
  void next() {
    // Stops at the last token: once cur() is End it stays End, so every loop that watches for End
    // terminates.
    if (i_ + 1 < t_.size()) ++i_;
  }
  bool failed() const { return failure_.has_value(); }

  // Only the first failure is kept and later calls are ignored. Parsing may run on for a while
  // after a fault, but the error reported is always the earliest one.
  void fail(std::string message, std::size_t line) {
    if (!failure_) failure_ = Failure{std::move(message), line};
  }
  void fail(std::string message) { fail(std::move(message), cur().line); }

  // Names a token for error messages. The return after the switch covers values outside the
  // enumerators.
  static std::string describe(const Token& t) {
    switch (t.type) {
      case Tok::Data:
        return "text";
      case Tok::VarBegin:
        return "'{{'";
      case Tok::VarEnd:
        return "end of print statement";
      case Tok::BlockBegin:
        return "'{%'";
      case Tok::BlockEnd:
        return "end of statement block";
      case Tok::Name:
        return fmt::format("'{}'", t.text);
      case Tok::String:
        return "string";
      case Tok::Int:
      case Tok::Float:
        return "number";
      case Tok::Op:
        return fmt::format("'{}'", t.text);
      case Tok::End:
        return "end of template";
    }
    return "token";
  }

  void unexpected() { fail(fmt::format("unexpected {}", describe(cur()))); }

  // Keywords such as "in", "if", "not", "and" and "is" arrive as Name tokens and are recognised
  // here by their text.
  bool is_op(std::string_view op) const { return cur().type == Tok::Op && cur().text == op; }
  bool is_name(std::string_view name) const {
    return cur().type == Tok::Name && cur().text == name;
  }
  // Does nothing once a failure exists, so a chain of expects keeps the first message. On success
  // it consumes the operator.
  bool expect_op(std::string_view op) {
    if (failed()) return false;
    if (!is_op(op)) {
      fail(fmt::format("expected '{}', found {}", op, describe(cur())));
      return false;
    }
    next();
    return true;
  }
  // Requires and consumes the "%}" token. Like expect_op, it is a no-op after a failure.
  void expect_block_end() {
    if (failed()) return;
    if (cur().type != Tok::BlockEnd) {
      fail(fmt::format("expected end of statement block, found {}", describe(cur())));
      return;
    }
    next();
  }

  // Statements up to End or to a block whose name is in `stops` (left unconsumed, at its
  // name). An unknown closing name is an error.
  Body statements(std::initializer_list<std::string_view> stops) {
    // Statement nesting counts toward the same depth limit as expression nesting, so deeply nested
    // blocks are refused as well.
    Nest nest(*this);
    Body body;
    if (too_deep()) return body;
    while (!failed()) {
      const Token& t = cur();
      // End ends the body even when stops is not empty. The caller then calls unclosed() to report
      // the missing closer.
      if (t.type == Tok::End) return body;
      if (t.type == Tok::Data) {
        Node n;
        n.kind = Node::Kind::Text;
        n.line = t.line;
        n.text = t.text;
        body.push_back(std::move(n));
        next();
        continue;
      }
      // An output tag must hold exactly one expression. For `{{ a b }}`, the expression stops at
      // b, which is not VarEnd, so the error is "unexpected 'b'".
      if (t.type == Tok::VarBegin) {
        Node n;
        n.kind = Node::Kind::Output;
        n.line = t.line;
        next();
        n.expr = expression();
        if (failed()) return body;
        if (cur().type != Tok::VarEnd) {
          unexpected();
          return body;
        }
        next();
        body.push_back(std::move(n));
        continue;
      }
      // BlockBegin
      std::size_t line = t.line;
      next();
      if (cur().type != Tok::Name) {
        fail("expected a statement name after '{%'");
        return body;
      }
      std::string name = cur().text;
      // The stop check comes before consuming the name, so the caller finds the stop name as cur()
      // and can tell which closer ended the body.
      for (auto stop : stops) {
        if (name == stop) return body;
      }
      next();
      if (name == "if") {
        body.push_back(if_statement(line));
      } else if (name == "for") {
        body.push_back(for_statement(line));
      } else if (name == "set") {
        body.push_back(set_statement(line));
      } else if (name == "elif" || name == "else" || name == "endif" || name == "endfor" ||
                 name == "endset") {
        fail(fmt::format("unexpected '{}'", name), line);
      } else {
        fail(fmt::format("unknown tag '{}'", name), line);
      }
    }
    return body;
  }

  // The end of a block body: the template ended inside it.
  void unclosed(std::string_view block, std::size_t line) {
    // Reports only when the body ended at End rather than at a stop name, and only if nothing has
    // failed yet.
    if (!failed() && cur().type == Tok::End) {
      fail(
          fmt::format("unexpected end of template: the '{}' block opened on line {} is not "
                      "closed",
                      block, line));
    }
  }

  // conditions[i] pairs with bodies[i], and else_body follows. Example: `{% if a %}x{% elif b
  // %}y{% else %}z{% endif %}` gives conditions [a, b], bodies [[x], [y]] and else_body [z].
  Node if_statement(std::size_t line) {
    Node n;
    n.kind = Node::Kind::If;
    n.line = line;
    n.conditions.push_back(expression());
    expect_block_end();
    while (!failed()) {
      n.bodies.push_back(statements({"elif", "else", "endif"}));
      unclosed("if", line);
      if (failed()) return n;
      // The word is copied before next() moves the cursor, because cur() refers into the token
      // list.
      std::string word = cur().text;
      next();
      if (word == "elif") {
        n.conditions.push_back(expression());
        expect_block_end();
        continue;
      }
      if (word == "else") {
        expect_block_end();
        // After else, only endif stops the body. A later elif therefore reaches statements() and
        // fails as "unexpected 'elif'".
        n.else_body = statements({"endif"});
        unclosed("if", line);
        if (failed()) return n;
        next();
      }
      // Reached both for a direct endif and for the else path after its endif has been consumed.
      // Either way, the "%}" of endif is expected here.
      expect_block_end();
      return n;
    }
    return n;
  }

  // Loop targets are one or more comma-separated names, optionally in parentheses. `{% for k, v in
  // items %}` gives targets [k, v].
  Node for_statement(std::size_t line) {
    Node n;
    n.kind = Node::Kind::For;
    n.line = line;
    bool parens = is_op("(");
    if (parens) next();
    while (!failed()) {
      if (cur().type != Tok::Name) {
        fail(fmt::format("expected a loop variable, found {}", describe(cur())));
        return n;
      }
      n.targets.push_back(cur().text);
      next();
      if (!is_op(",")) break;
      next();
    }
    if (parens) expect_op(")");
    if (failed()) return n;
    if (!is_name("in")) {
      fail(fmt::format("expected 'in', found {}", describe(cur())));
      return n;
    }
    next();
    // The inline "x if c else y" form is disabled here, so `for x in xs if x` leaves the trailing
    // "if" for the loop filter below.
    n.expr = expression(false);
    if (failed()) return n;
    if (is_name("if")) {
      next();
      n.filter = expression(false);
    }
    if (is_name("recursive")) {
      fail("recursive loops are not supported");
      return n;
    }
    expect_block_end();
    // The loop body stops at else or endfor, and unclosed() reports a template that ends first.
    Body body = statements({"else", "endfor"});
    unclosed("for", line);
    if (failed()) return n;
    n.bodies.push_back(std::move(body));
    // cur() is the stop name here, so its text is either "else" or "endfor".
    if (cur().text == "else") {
      next();
      expect_block_end();
      n.else_body = statements({"endfor"});
      unclosed("for", line);
      if (failed()) return n;
    }
    // In both paths cur() is the endfor name at this point.
    next();  // endfor
    expect_block_end();
    return n;
  }

  // `{% set x = expr %}` becomes Set. `{% set x %}...{% endset %}` becomes SetBlock, with the
  // captured body in bodies[0]. Only a single name target is read.
  Node set_statement(std::size_t line) {
    Node n;
    n.line = line;
    if (cur().type != Tok::Name) {
      fail(fmt::format("expected a variable name, found {}", describe(cur())));
      return n;
    }
    n.targets.push_back(cur().text);
    next();
    if (is_op("=")) {
      next();
      n.kind = Node::Kind::Set;
      n.expr = expression();
      expect_block_end();
      return n;
    }
    n.kind = Node::Kind::SetBlock;
    expect_block_end();
    if (failed()) return n;
    n.bodies.push_back(statements({"endset"}));
    unclosed("set", line);
    if (failed()) return n;
    next();
    expect_block_end();
    return n;
  }

  // --- expressions ---

  ExprPtr make(Expr::Kind kind, std::size_t line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }

  // For `a if c else b`, the node has operand c and args [a, b]. Without else, args[1] is null.
  // Because the else part is parsed by a recursive expression(), `a if c else b if d else e` nests
  // to the right.
  ExprPtr expression(bool with_condition = true) {
    Nest nest(*this);
    // The Literal placeholder only lets the recursion unwind; the failure it follows discards the
    // tree.
    if (too_deep()) return make(Expr::Kind::Literal, cur().line);
    if (!with_condition) return or_expr();
    ExprPtr e = or_expr();
    while (!failed() && is_name("if")) {
      std::size_t line = cur().line;
      next();
      auto cond = make(Expr::Kind::Cond, line);
      cond->operand = or_expr();
      cond->args.push_back(std::move(e));
      if (is_name("else")) {
        next();
        cond->args.push_back(expression());
      } else {
        cond->args.push_back(nullptr);
      }
      e = std::move(cond);
    }
    return e;
  }

  // Left-associative: `a or b or c` becomes Or(Or(a, b), c). The left side goes in operand and the
  // right side in args[0]. and_expr builds And the same way.
  ExprPtr or_expr() {
    ExprPtr left = and_expr();
    while (!failed() && is_name("or")) {
      auto e = make(Expr::Kind::Or, cur().line);
      next();
      e->operand = std::move(left);
      e->args.push_back(and_expr());
      left = std::move(e);
    }
    return left;
  }

  ExprPtr and_expr() {
    ExprPtr left = not_expr();
    while (!failed() && is_name("and")) {
      auto e = make(Expr::Kind::And, cur().line);
      next();
      e->operand = std::move(left);
      e->args.push_back(not_expr());
      left = std::move(e);
    }
    return left;
  }

  // Recurses for each "not", as in `not not x`, so it carries its own depth guard.
  ExprPtr not_expr() {
    if (is_name("not")) {
      Nest nest(*this);
      if (too_deep()) return make(Expr::Kind::Literal, cur().line);
      auto e = make(Expr::Kind::Not, cur().line);
      next();
      e->operand = not_expr();
      return e;
    }
    return compare();
  }

  // A chain of comparisons forms one Compare node. `a < b <= c` gives operand a, compare_ops [Lt,
  // Le] and args [b, c]. With no comparison operator, left is returned unchanged.
  ExprPtr compare() {
    ExprPtr left = math1();
    ExprPtr cmp;
    while (!failed()) {
      std::optional<CompareOp> op;
      if (cur().type == Tok::Op) {
        const std::string& o = cur().text;
        if (o == "==") op = CompareOp::Eq;
        if (o == "!=") op = CompareOp::Ne;
        if (o == "<") op = CompareOp::Lt;
        if (o == "<=") op = CompareOp::Le;
        if (o == ">") op = CompareOp::Gt;
        if (o == ">=") op = CompareOp::Ge;
        // An Op token that is not a comparison, such as ")", is left unconsumed and ends the loop.
        if (op) next();
      } else if (is_name("in")) {
        op = CompareOp::In;
        next();
      } else if (is_name("not") && peek().type == Tok::Name && peek().text == "in") {
        op = CompareOp::NotIn;
        next();
        next();
      }
      if (!op) break;
      if (!cmp) {
        cmp = make(Expr::Kind::Compare, left->line);
        cmp->operand = std::move(left);
      }
      cmp->compare_ops.push_back(*op);
      cmp->args.push_back(math1());
    }
    return cmp ? std::move(cmp) : std::move(left);
  }

  // Stores the left side in operand and the right side in args[0].
  ExprPtr binary(ExprPtr left, BinaryOp op, ExprPtr right, std::size_t line) {
    auto e = make(Expr::Kind::Binary, line);
    e->binary = op;
    e->operand = std::move(left);
    e->args.push_back(std::move(right));
    return e;
  }

  // Left-associative: `a - b + c` becomes Add(Sub(a, b), c). Its operands come from concat, so "~"
  // binds tighter: `a + b ~ c` becomes Add(a, Concat(b, c)).
  ExprPtr math1() {
    ExprPtr left = concat();
    while (!failed() && (is_op("+") || is_op("-"))) {
      BinaryOp op = is_op("+") ? BinaryOp::Add : BinaryOp::Sub;
      std::size_t line = cur().line;
      next();
      left = binary(std::move(left), op, concat(), line);
    }
    return left;
  }

  // Builds one flat Concat node: `a ~ b ~ c` gives args [a, b, c]. A single operand is returned as
  // it is.
  ExprPtr concat() {
    ExprPtr first = math2();
    if (failed() || !is_op("~")) return first;
    auto e = make(Expr::Kind::Concat, first->line);
    e->args.push_back(std::move(first));
    while (!failed() && is_op("~")) {
      next();
      e->args.push_back(math2());
    }
    return e;
  }

  ExprPtr math2() {
    ExprPtr left = power();
    // "//" arrives as its own Op token, so it is tested separately from "/".
    while (!failed() && (is_op("*") || is_op("/") || is_op("//") || is_op("%"))) {
      BinaryOp op = is_op("*")    ? BinaryOp::Mul
                    : is_op("/")  ? BinaryOp::Div
                    : is_op("//") ? BinaryOp::FloorDiv
                                  : BinaryOp::Mod;
      std::size_t line = cur().line;
      next();
      left = binary(std::move(left), op, power(), line);
    }
    return left;
  }

  // This loop makes ** left-associative: `2 ** 3 ** 2` becomes Pow(Pow(2, 3), 2), which is 64.
  // Operands come from unary(true), so filters bind tighter than **.
  ExprPtr power() {
    ExprPtr left = unary(true);
    while (!failed() && is_op("**")) {
      std::size_t line = cur().line;
      next();
      left = binary(std::move(left), BinaryOp::Pow, unary(true), line);
    }
    return left;
  }

  // A sign applies to unary(false), which takes postfix access but no filters. The outer call then
  // applies postfix and filters to the signed node. So `-a.b` is -(a.b), while `-x|abs` is abs
  // applied to -x.
  ExprPtr unary(bool with_filter) {
    Nest nest(*this);
    if (too_deep()) return make(Expr::Kind::Literal, cur().line);
    ExprPtr node;
    if (is_op("-") || is_op("+")) {
      node = make(is_op("-") ? Expr::Kind::Neg : Expr::Kind::Pos, cur().line);
      next();
      node->operand = unary(false);
    } else {
      node = primary();
    }
    if (failed()) return node;
    node = postfix(std::move(node));
    if (with_filter) node = filters(std::move(node));
    return node;
  }

  // The names true, True, false, False, none and None become literals. Any other name becomes a
  // Name lookup.
  ExprPtr primary() {
    const Token& t = cur();
    std::size_t line = t.line;
    switch (t.type) {
      case Tok::Name: {
        auto e = make(Expr::Kind::Literal, line);
        const std::string& n = t.text;
        if (n == "true" || n == "True") {
          e->literal = true;
        } else if (n == "false" || n == "False") {
          e->literal = false;
        } else if (n == "none" || n == "None") {
          e->literal = nullptr;
        } else {
          e->kind = Expr::Kind::Name;
          e->name = n;
        }
        next();
        return e;
      }
      case Tok::String: {
        // Adjacent string literals are one string.
        auto e = make(Expr::Kind::Literal, line);
        // Adjacent string tokens are joined, so `"a" "b"` gives the literal "ab".
        std::string s;
        while (cur().type == Tok::String) {
          s += cur().text;
          next();
        }
        e->literal = std::move(s);
        return e;
      }
      case Tok::Int:
      case Tok::Float: {
        auto e = make(Expr::Kind::Literal, line);
        // The lexer has already stored the number as a JSON integer or float.
        e->literal = t.number;
        next();
        return e;
      }
      case Tok::Op:
        if (t.text == "(") return parenthesized();
        if (t.text == "[") return list();
        if (t.text == "{") return dict();
        break;
      default:
        break;
    }
    // Any other token cannot begin an operand. A Literal placeholder is returned after the failure
    // is recorded.
    unexpected();
    return make(Expr::Kind::Literal, line);
  }

  // "(" expr ")" or a tuple, which is a list here.
  ExprPtr parenthesized() {
    std::size_t line = cur().line;
    next();
    if (is_op(")")) {
      next();
      auto e = make(Expr::Kind::List, line);
      return e;
    }
    ExprPtr first = expression();
    if (failed()) return first;
    if (is_op(")")) {
      next();
      return first;
    }
    auto e = make(Expr::Kind::List, line);
    e->args.push_back(std::move(first));
    while (!failed() && is_op(",")) {
      next();
      if (is_op(")")) break;
      e->args.push_back(expression());
    }
    expect_op(")");
    return e;
  }

  // A trailing comma is accepted: in `[1, 2,]` the loop sees "]" after the comma and stops.
  ExprPtr list() {
    auto e = make(Expr::Kind::List, cur().line);
    next();
    while (!failed() && !is_op("]")) {
      e->args.push_back(expression());
      if (failed() || !is_op(",")) break;
      next();
    }
    expect_op("]");
    return e;
  }

  // keys[i] pairs with args[i]. When a ":" is missing, the node is returned at once with the
  // failure recorded.
  ExprPtr dict() {
    auto e = make(Expr::Kind::Dict, cur().line);
    next();
    while (!failed() && !is_op("}")) {
      e->keys.push_back(expression());
      if (!expect_op(":")) return e;
      e->args.push_back(expression());
      if (failed() || !is_op(",")) break;
      next();
    }
    expect_op("}");
    return e;
  }

  // Handles a postfix chain such as `a.b[0](x)`. `.name(` becomes Method, `.name` becomes Attr,
  // and `.0` becomes Item with an integer index, so `xs.0` means the same as `xs[0]`.
  ExprPtr postfix(ExprPtr node) {
    while (!failed()) {
      std::size_t line = cur().line;
      if (is_op(".")) {
        next();
        if (cur().type == Tok::Name) {
          std::string name = cur().text;
          next();
          if (is_op("(")) {
            auto e = make(Expr::Kind::Method, line);
            e->operand = std::move(node);
            e->name = std::move(name);
            call_arguments(e->arguments);
            node = std::move(e);
          } else {
            auto e = make(Expr::Kind::Attr, line);
            e->operand = std::move(node);
            e->name = std::move(name);
            node = std::move(e);
          }
        } else if (cur().type == Tok::Int) {
          auto e = make(Expr::Kind::Item, line);
          e->operand = std::move(node);
          auto index = make(Expr::Kind::Literal, line);
          index->literal = cur().number;
          e->args.push_back(std::move(index));
          next();
          node = std::move(e);
        } else {
          // The loop does not break here; it ends on the next check because failed() is now true.
          fail(fmt::format("expected a name after '.', found {}", describe(cur())));
        }
      } else if (is_op("[")) {
        next();
        node = subscript(std::move(node), line);
      } else if (is_op("(")) {
        node = call(std::move(node), line);
      } else {
        break;
      }
    }
    return node;
  }

  // parts holds start, stop and step, and each ":" moves to the next part. `x[1:]` gives Slice
  // args [1, null, null], and `x[::2]` gives [null, null, 2]. A third ":" fails, and so does
  // `x[]`. Item keeps only args[0].
  ExprPtr subscript(ExprPtr node, std::size_t line) {
    ExprPtr parts[3];
    int part = 0;
    bool slice = false;
    while (!failed()) {
      if (is_op(":")) {
        slice = true;
        if (part >= 2) {
          unexpected();
          return node;
        }
        ++part;
        next();
        continue;
      }
      if (is_op("]")) break;
      // A second expression in the same part with no colon between them, as in `x[1 2]`, fails.
      if (parts[part]) {
        unexpected();
        return node;
      }
      parts[part] = expression();
    }
    if (!expect_op("]")) return node;
    if (!slice && !parts[0]) {
      fail("expected an index inside '[]'", line);
      return node;
    }
    auto e = make(slice ? Expr::Kind::Slice : Expr::Kind::Item, line);
    e->operand = std::move(node);
    e->args.push_back(std::move(parts[0]));
    if (slice) {
      e->args.push_back(std::move(parts[1]));
      e->args.push_back(std::move(parts[2]));
    }
    return e;
  }

  // A named argument is a Name followed by a lone "=" Op token. Once a named argument appears, a
  // later positional one fails. A trailing comma is accepted.
  void call_arguments(std::vector<Argument>& out) {
    expect_op("(");
    bool named = false;
    while (!failed() && !is_op(")")) {
      Argument a;
      if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
        a.name = cur().text;
        next();
        next();
        named = true;
      } else if (named) {
        fail("a positional argument follows a named one");
        return;
      }
      a.value = expression();
      out.push_back(std::move(a));
      if (failed() || !is_op(",")) break;
      next();
    }
    expect_op(")");
  }

  // range and dict are resolved as globals while parsing, with their arguments checked. `range(1,
  // 10, 2)` passes, while `range()` and `range(stop=3)` fail. `dict(a=1)` passes and `dict(1)`
  // fails. Every other callee becomes CallValue.
  ExprPtr call(ExprPtr callee, std::size_t line) {
    if (callee->kind == Expr::Kind::Name && (callee->name == "range" || callee->name == "dict")) {
      auto e = make(Expr::Kind::Call, line);
      e->name = callee->name;
      e->global = callee->name == "range" ? GlobalId::Range : GlobalId::Dict;
      call_arguments(e->arguments);
      if (failed()) return e;
      if (e->global == GlobalId::Range) {
        if (e->arguments.empty() || e->arguments.size() > 3) {
          fail("range takes one to three arguments", line);
        }
        for (const auto& a : e->arguments) {
          if (!a.name.empty()) fail("range takes no named arguments", line);
        }
      } else {
        for (const auto& a : e->arguments) {
          if (a.name.empty()) fail("dict takes named arguments only", line);
        }
      }
      return e;
    }
    auto e = make(Expr::Kind::CallValue, line);
    e->operand = std::move(callee);
    call_arguments(e->arguments);
    return e;
  }

  // Binds the written arguments to a parameter list: positional first, then by name.
  bool bind(std::string_view what, std::string_view name, const std::vector<Param>& params,
            std::vector<Argument>& written, std::vector<ExprPtr>& out, std::size_t line) {
    out.clear();
    out.resize(params.size());
    std::size_t position = 0;
    for (auto& a : written) {
      std::size_t slot = params.size();
      if (a.name.empty()) {
        slot = position++;
        if (slot >= params.size()) {
          fail(fmt::format("{} '{}' takes at most {} argument{}", what, name, params.size(),
                           params.size() == 1 ? "" : "s"),
               line);
          return false;
        }
      } else {
        for (std::size_t i = 0; i < params.size(); ++i) {
          if (params[i].name == a.name) slot = i;
        }
        if (slot == params.size()) {
          fail(fmt::format("{} '{}' has no argument '{}'", what, name, a.name), line);
          return false;
        }
      }
      if (out[slot]) {
        fail(fmt::format("{} '{}' got argument '{}' twice", what, name, params[slot].name), line);
        return false;
      }
      // The value is moved out of written, so written is not used again after binding.
      out[slot] = std::move(a.value);
    }
    // Required parameters are checked only after every written argument is placed, so a required
    // slot may be filled by name or by position.
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params[i].required && !out[i]) {
        fail(fmt::format("{} '{}' needs its argument '{}'", what, name, params[i].name), line);
        return false;
      }
    }
    return true;
  }

  // Gives text only for a string literal. A name or any computed expression yields nullopt.
  static std::optional<std::string> literal_text(const ExprPtr& e) {
    if (e && e->kind == Expr::Kind::Literal && e->literal.is_string()) {
      return e->literal.get<std::string>();
    }
    return std::nullopt;
  }

  // Filters and tests chain from left to right: `x|f(1)|g` applies f and then g. A "(" met here
  // calls the result built so far.
  ExprPtr filters(ExprPtr node) {
    while (!failed()) {
      if (is_op("|")) {
        next();
        node = filter(std::move(node));
      } else if (is_name("is")) {
        next();
        node = test(std::move(node));
      } else if (is_op("(")) {
        node = call(std::move(node), cur().line);
      } else {
        break;
      }
    }
    return node;
  }

  // The filter name is looked up now, so an unknown filter fails when the template is parsed. Its
  // arguments are bound into e->params by the positions in its spec.
  ExprPtr filter(ExprPtr node) {
    std::size_t line = cur().line;
    if (cur().type != Tok::Name) {
      fail(fmt::format("expected a filter name after '|', found {}", describe(cur())));
      return node;
    }
    std::string name = cur().text;
    const FilterSpec* spec = find_filter(name);
    if (!spec) {
      fail(fmt::format("unknown filter '{}'", name), line);
      return node;
    }
    next();
    auto e = make(Expr::Kind::Filter, line);
    e->filter = spec->id;
    e->name = name;
    e->operand = std::move(node);
    std::vector<Argument> written;
    if (is_op("(")) call_arguments(written);
    if (failed()) return e;
    if (!bind("filter", name, spec->params, written, e->params, line)) return e;
    // resolve_inner reads e->params by slot, so it must run after bind.
    resolve_inner(*e, line);
    return e;
  }

  // map, select and reject name a filter or a test by a literal; it is looked up here so that
  // an unknown one is refused with the template.
  void resolve_inner(Expr& e, std::size_t line) {
    switch (e.filter) {
      case FilterId::Map:
        if (e.params[0]) {
          auto name = literal_text(e.params[0]);
          const FilterSpec* inner = name ? find_filter(*name) : nullptr;
          if (!inner) {
            fail(name ? fmt::format("unknown filter '{}'", *name)
                      : std::string("map needs a filter name or attribute="),
                 line);
            return;
          }
          if (inner->id == FilterId::Map || inner->params.size() > 0) {
            bool required = false;
            for (const auto& p : inner->params) required = required || p.required;
            if (required || inner->id == FilterId::Map) {
              fail(fmt::format("filter '{}' cannot be mapped without its arguments", *name), line);
              return;
            }
          }
          e.inner_filter = inner->id;
        } else if (!e.params[1]) {
          fail("map needs a filter name or attribute=", line);
        }
        return;
      case FilterId::Select:
      case FilterId::Reject:
      case FilterId::SelectAttr:
      case FilterId::RejectAttr: {
        // select and reject list test then value. selectattr and rejectattr list attribute first,
        // so their test and value sit one slot later.
        const ExprPtr& test = e.filter == FilterId::Select || e.filter == FilterId::Reject
                                  ? e.params[0]
                                  : e.params[1];
        const ExprPtr& value = e.filter == FilterId::Select || e.filter == FilterId::Reject
                                   ? e.params[1]
                                   : e.params[2];
        if (!test) return;  // truthiness
        auto name = literal_text(test);
        const TestSpec* spec = name ? find_test(*name) : nullptr;
        if (!spec) {
          fail(name ? fmt::format("unknown test '{}'", *name)
                    : std::string("the test must be named by a string"),
               line);
          return;
        }
        // The test's arity must match whether a value was given. `select("odd")` passes, while
        // `select("divisibleby")` and `select("odd", 2)` both fail.
        if ((spec->arity == 1) != (value != nullptr)) {
          fail(fmt::format("test '{}' takes {} argument{}", *name, spec->arity,
                           spec->arity == 1 ? "" : "s"),
               line);
          return;
        }
        e.inner_test = spec->id;
        return;
      }
      default:
        return;
    }
  }

  // Can the current token begin the single unparenthesized argument of a test ("is
  // divisibleby 3", "is sameas none")?
  bool starts_test_argument() const {
    const Token& t = cur();
    switch (t.type) {
      case Tok::Name:
        return t.text != "else" && t.text != "or" && t.text != "and";
      case Tok::String:
      case Tok::Int:
      case Tok::Float:
        return true;
      case Tok::Op:
        return t.text == "[" || t.text == "{";
      default:
        return false;
    }
  }

  // A "not" after "is" sets negated. An arity-1 test takes either parenthesized arguments or one
  // postfix operand without filters or operators. So `x is divisibleby 3 + 1` parses as
  // Add(Test(x, 3), 1), because math1 picks up the "+" afterwards.
  ExprPtr test(ExprPtr node) {
    std::size_t line = cur().line;
    bool negated = false;
    if (is_name("not")) {
      negated = true;
      next();
    }
    if (cur().type != Tok::Name) {
      fail(fmt::format("expected a test name after 'is', found {}", describe(cur())));
      return node;
    }
    std::string name = cur().text;
    // none, true and false are names of tests as well as literals.
    const TestSpec* spec = find_test(name);
    if (!spec) {
      fail(fmt::format("unknown test '{}'", name), line);
      return node;
    }
    next();
    auto e = make(Expr::Kind::Test, line);
    e->test = spec->id;
    e->name = name;
    e->negated = negated;
    e->operand = std::move(node);
    std::vector<Argument> written;
    if (is_op("(")) {
      call_arguments(written);
    } else if (spec->arity == 1 && starts_test_argument()) {
      Argument a;
      a.value = postfix(primary());
      written.push_back(std::move(a));
    }
    if (failed()) return e;
    std::vector<Param> params;
    // An arity-1 test gets one required "value" parameter. An arity-0 test gets none, so any
    // argument given to it fails as too many.
    if (spec->arity == 1) params.push_back({"value", true});
    bind("test", name, params, written, e->params, line);
    return e;
  }

  // The token list, whose last element is End.
  std::vector<Token> t_;
  // The current token index, which never passes the last token.
  std::size_t i_ = 0;
  // The number of live Nest guards, compared against kMaxNesting.
  std::size_t depth_ = 0;
  // The first failure recorded. Once it is set, the tree being built is discarded.
  std::optional<Failure> failure_;
};

}  // namespace

// Checks UTF-8 first, then normalizes, lexes and parses. Any failure becomes a Syntax
// TemplateError carrying the template name and a line number. On success, the body is moved into a
// shared Program that is const through the returned pointer.
std::expected<std::shared_ptr<const Program>, TemplateError> parse_template(
    std::string name, std::string_view source) {
  // The lambda captures name by reference. It is used only on error paths, all of which return
  // before name is moved into the Program.
  auto error = [&](const Failure& f) {
    return std::unexpected(TemplateError{.kind = TemplateError::Kind::Syntax,
                                         .message = f.message,
                                         .template_name = name,
                                         .line = f.line});
  };
  if (!util::is_valid_utf8(source)) {
    std::size_t valid = util::valid_utf8_prefix(source);
    return error(
        Failure{"the template is not valid UTF-8", 1 + count_lines(source.substr(0, valid))});
  }
  // The lexer reads the normalized text, so token lines count its line breaks.
  std::string text = normalize_source(source);
  auto tokens = lex(text);
  if (!tokens) return error(tokens.error());
  auto body = Parser(std::move(*tokens)).run();
  if (!body) return error(body.error());
  auto program = std::make_shared<Program>();
  program->name = std::move(name);
  program->body = std::move(*body);
  return program;
}

}  // namespace velk::text_template::detail
