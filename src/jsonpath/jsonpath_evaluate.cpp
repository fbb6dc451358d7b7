// JSONPath evaluation: a compiled query walked over a document, segment by segment, with the
// comparisons and functions of filter expressions.

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "jsonpath/iregexp.hpp"
#include "jsonpath/jsonpath_query.hpp"
#include "util/utf8.hpp"

namespace velk::jsonpath::detail {

namespace {

// A comparable's value: nothing, a node of the document, or a value computed by a function.
struct Operand {
  // ref points either into the document or at a literal held in the query, and owned holds a
  // computed count. With neither set the operand is nothing, which is what a query selecting zero
  // or several nodes produces.
  const json* ref = nullptr;
  std::optional<json> owned;
  bool nothing() const { return ref == nullptr && !owned; }
  const json& get() const { return ref ? *ref : *owned; }
};

// Numbers compare by value across integer and floating representations; long double holds
// every 64-bit integer exactly.
long double as_long_double(const json& v) {
  // Unsigned is tested first because nlohmann's is_number_integer is also true for unsigned
  // values. A value above INT64_MAX would be misread through get<std::int64_t>.
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
  return static_cast<long double>(v.get<double>());
}

// Deep equality with numbers compared by value; walks with its own stack, so the depth of the
// document does not matter.
bool values_equal(const json& first, const json& second) {
  // Pairs still to compare. Arrays push their elements pairwise and objects push members matched
  // by key, so nesting grows this vector instead of the call stack.
  std::vector<std::pair<const json*, const json*>> pending{{&first, &second}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    // Numbers are tested before types are compared, so an integer 1 and a float 1.0 count as equal
    // even though their nlohmann types differ.
    if (a->is_number() && b->is_number()) {
      if (as_long_double(*a) != as_long_double(*b)) return false;
      continue;
    }
    if (a->type() != b->type()) return false;
    switch (a->type()) {
      case json::value_t::null:
        break;
      case json::value_t::boolean:
        if (a->get<bool>() != b->get<bool>()) return false;
        break;
      case json::value_t::string:
        if (a->get_ref<const std::string&>() != b->get_ref<const std::string&>()) return false;
        break;
      case json::value_t::array:
        if (a->size() != b->size()) return false;
        for (std::size_t i = 0; i < a->size(); ++i) pending.emplace_back(&(*a)[i], &(*b)[i]);
        break;
      case json::value_t::object:
        // Equal sizes together with every key of a being found in b imply the same key set, since
        // object keys are unique.
        if (a->size() != b->size()) return false;
        for (auto it = a->begin(); it != a->end(); ++it) {
          auto other = b->find(it.key());
          if (other == b->end()) return false;
          pending.emplace_back(&*it, &*other);
        }
        break;
      default:
        return false;
    }
  }
  return true;
}

bool less_than(const Operand& a, const Operand& b) {
  // Nothing is never ordered, and neither are values of different kinds: for 1 and "1", both a<b
  // and b<a are false.
  if (a.nothing() || b.nothing()) return false;
  const json& x = a.get();
  const json& y = b.get();
  if (x.is_number() && y.is_number()) return as_long_double(x) < as_long_double(y);
  if (x.is_string() && y.is_string()) {
    // UTF-8 byte order is code point order.
    return x.get_ref<const std::string&>() < y.get_ref<const std::string&>();
  }
  return false;
}

bool equal(const Operand& a, const Operand& b) {
  // Two nothings are equal. For example, @.x == @.y holds when neither member exists.
  if (a.nothing() || b.nothing()) return a.nothing() && b.nothing();
  return values_equal(a.get(), b.get());
}

class Evaluator {
 public:
  Evaluator(const json& root, std::vector<Trail>* trails) : root_(root), trails_(trails) {}

  bool overflow() const { return overflow_; }

  // The nodes of `q` from `current` (for @) or the root (for $).
  std::vector<Located> run(const QueryAst& q, const json& current, std::size_t current_trail) {
    // Evaluation starts from @ or $. Each segment is applied to every node in turn, and its output
    // becomes the next segment's input. An empty list ends the walk early, and on overflow an
    // empty list is returned with the flag set.
    std::vector<Located> nodes{{q.relative ? &current : &root_, current_trail}};
    std::vector<Located> next;
    for (const auto& seg : q.segments) {
      next.clear();
      for (const auto& node : nodes) {
        if (seg.descendant) {
          descend(seg, node, next);
        } else {
          apply(seg, node, next);
        }
        if (overflow_) return {};
      }
      nodes.swap(next);
      if (nodes.empty()) break;
    }
    return nodes;
  }

 private:
  void push(std::vector<Located>& out, const json* v, std::size_t parent, const std::string* name,
            std::size_t index) {
    // The bound applies to whichever list is growing, including the descendant queue, so a huge
    // document fails rather than exhausting memory.
    if (out.size() >= JsonPath::kMaxResults) {
      overflow_ = true;
      return;
    }
    // A parent link is recorded only when paths were requested and the parent has one. Filter
    // subqueries run with kNoTrail, so their nodes never add entries.
    std::size_t trail = kNoTrail;
    if (trails_ && parent != kNoTrail) {
      trail = trails_->size();
      trails_->push_back(Trail{parent, name, index});
    }
    out.push_back(Located{v, trail});
  }

  // Level by level: the input node, then its children, then theirs; a node always comes before
  // its descendants and array elements come in array order.
  void descend(const Segment& seg, const Located& start, std::vector<Located>& out) {
    // The queue grows while it is read: head walks forward as children are appended behind it,
    // which gives the level order. Children go through push, so the queue is bounded too.
    std::vector<Located> queue{start};
    for (std::size_t head = 0; head < queue.size() && !overflow_; ++head) {
      Located node = queue[head];
      apply(seg, node, out);
      const json& v = *node.value;
      if (v.is_array()) {
        for (std::size_t i = 0; i < v.size(); ++i) push(queue, &v[i], node.trail, nullptr, i);
      } else if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
          push(queue, &*it, node.trail, &it.key(), 0);
        }
      }
    }
  }

  // With len 4, -1 becomes 3. The result can still be negative, as with -5 becoming -1, and
  // callers reject or clamp that.
  static std::int64_t normalize(std::int64_t i, std::int64_t len) { return i >= 0 ? i : len + i; }

  void apply(const Segment& seg, const Located& node, std::vector<Located>& out) {
    const json& v = *node.value;
    for (const auto& sel : seg.selectors) {
      if (overflow_) return;
      switch (sel.kind) {
        case Selector::Kind::Name:
          if (v.is_object()) {
            auto it = v.find(sel.name);
            if (it != v.end()) push(out, &*it, node.trail, &it.key(), 0);
          }
          break;
        case Selector::Kind::Wildcard:
          if (v.is_array()) {
            for (std::size_t i = 0; i < v.size(); ++i) push(out, &v[i], node.trail, nullptr, i);
          } else if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it) {
              push(out, &*it, node.trail, &it.key(), 0);
            }
          }
          break;
        case Selector::Kind::Index:
          if (v.is_array()) {
            auto len = static_cast<std::int64_t>(v.size());
            // Index -1 on a 4-element array selects element 3; -5 normalizes to -1 and selects
            // nothing.
            std::int64_t i = normalize(sel.index, len);
            if (i >= 0 && i < len) {
              push(out, &v[static_cast<std::size_t>(i)], node.trail, nullptr,
                   static_cast<std::size_t>(i));
            }
          }
          break;
        case Selector::Kind::Slice:
          if (v.is_array()) slice(sel, node, out);
          break;
        case Selector::Kind::Filter:
          if (v.is_array()) {
            for (std::size_t i = 0; i < v.size() && !overflow_; ++i) {
              // Each child is tested with itself as @, and passing children keep their own index
              // or key in the trail.
              if (test(*sel.filter, v[i])) push(out, &v[i], node.trail, nullptr, i);
            }
          } else if (v.is_object()) {
            for (auto it = v.begin(); it != v.end() && !overflow_; ++it) {
              if (test(*sel.filter, *it)) push(out, &*it, node.trail, &it.key(), 0);
            }
          }
          break;
      }
    }
  }

  void slice(const Selector& sel, const Located& node, std::vector<Located>& out) {
    const json& v = *node.value;
    auto len = static_cast<std::int64_t>(v.size());
    std::int64_t step = sel.step;
    // A zero step selects nothing.
    if (step == 0) return;
    auto at = [&](std::int64_t i) {
      push(out, &v[static_cast<std::size_t>(i)], node.trail, nullptr, static_cast<std::size_t>(i));
    };
    if (step > 0) {
      // Both bounds are clamped to [0, len]. [1:-1] on 5 elements gives lower 1 and upper 4,
      // selecting 1, 2 and 3; [::2] selects 0, 2 and 4.
      std::int64_t lower = std::clamp(normalize(sel.start.value_or(0), len), std::int64_t{0}, len);
      std::int64_t upper = std::clamp(normalize(sel.end.value_or(len), len), std::int64_t{0}, len);
      for (std::int64_t i = lower; i < upper && !overflow_; i += step) at(i);
    } else {
      // The defaults are the last element and a point before the first, since -len-1 normalizes to
      // -1. [::-1] on 3 elements gives upper 2 and lower -1, selecting 2, 1 and 0.
      std::int64_t start = sel.start ? normalize(*sel.start, len) : len - 1;
      std::int64_t end = sel.end ? normalize(*sel.end, len) : -len - 1;
      std::int64_t upper = std::clamp(start, std::int64_t{-1}, len - 1);
      std::int64_t lower = std::clamp(end, std::int64_t{-1}, len - 1);
      for (std::int64_t i = upper; lower < i && !overflow_; i += step) at(i);
    }
  }

  // --- filters ---

  bool test(const Expr& e, const json& current) {
    // Or and And stop at the first operand that decides the result.
    switch (e.kind) {
      case Expr::Kind::Or:
        for (const auto& a : e.args) {
          if (test(*a, current)) return true;
        }
        return false;
      case Expr::Kind::And:
        for (const auto& a : e.args) {
          if (!test(*a, current)) return false;
        }
        return true;
      case Expr::Kind::Not:
        return !test(*e.args[0], current);
      case Expr::Kind::Query:
        // An existence test: true when the query selects at least one node. No paths are recorded
        // for it.
        return !run(e.query, current, kNoTrail).empty();
      case Expr::Kind::Call:
        // A logical function runs its regex test; any other call is treated as an existence test
        // of the nodes it yields.
        if (e.function->result == ExprType::Logical) return logical_call(e, current);
        return !nodes_of(e, current).empty();
      case Expr::Kind::Compare: {
        Operand a = operand(*e.args[0], current);
        Operand b = operand(*e.args[1], current);
        switch (e.op) {
          case CompareOp::Eq:
            return equal(a, b);
          case CompareOp::Ne:
            return !equal(a, b);
          case CompareOp::Lt:
            return less_than(a, b);
          case CompareOp::Le:
            // Le and Ge are built from the strict order plus equality, so mismatched kinds such as
            // 1 <= "1" are false.
            return less_than(a, b) || equal(a, b);
          case CompareOp::Gt:
            return less_than(b, a);
          case CompareOp::Ge:
            return less_than(b, a) || equal(a, b);
        }
        return false;
      }
      case Expr::Kind::Literal:
        // A bare literal never passes; the parser already rejects one in this position.
        return false;
    }
    return false;
  }

  // Nodes of a NodesType argument: a query (no function of the standard set yields nodes).
  std::vector<Located> nodes_of(const Expr& e, const json& current) {
    // Only a query yields nodes here; any other argument yields none.
    if (e.kind == Expr::Kind::Query) return run(e.query, current, kNoTrail);
    return {};
  }

  Operand operand(const Expr& e, const json& current) {
    Operand out;
    switch (e.kind) {
      case Expr::Kind::Literal:
        out.ref = &e.literal;
        break;
      case Expr::Kind::Query: {
        auto nodes = run(e.query, current, kNoTrail);
        // A query yields a value only when it selects exactly one node; zero nodes leave the
        // operand as nothing.
        if (nodes.size() == 1) out.ref = nodes[0].value;
        break;
      }
      case Expr::Kind::Call:
        return value_call(e, current);
      default:
        break;
    }
    return out;
  }

  Operand value_call(const Expr& e, const json& current) {
    Operand out;
    switch (e.function->id) {
      case Function::Length: {
        Operand arg = operand(*e.args[0], current);
        if (arg.nothing()) break;
        const json& v = arg.get();
        if (v.is_string()) {
          const auto& s = v.get_ref<const std::string&>();
          std::uint64_t count = 0;
          // Code points are counted, not bytes: each decode_utf8 call moves p past one encoded
          // character, so "é" (two bytes) has length 1.
          for (std::size_t p = 0; p < s.size(); ++count) util::decode_utf8(s, p);
          out.owned = count;
        } else if (v.is_array() || v.is_object()) {
          // Numbers, booleans and null have no length, so the result stays nothing.
          out.owned = static_cast<std::uint64_t>(v.size());
        }
        break;
      }
      case Function::Count:
        // count always yields a value, 0 when the query selects nothing.
        out.owned = static_cast<std::uint64_t>(nodes_of(*e.args[0], current).size());
        break;
      case Function::Value: {
        auto nodes = nodes_of(*e.args[0], current);
        if (nodes.size() == 1) out.ref = nodes[0].value;
        break;
      }
      default:
        break;
    }
    return out;
  }

  bool logical_call(const Expr& e, const json& current) {
    Operand text = operand(*e.args[0], current);
    if (text.nothing() || !text.get().is_string()) return false;
    const auto& subject = text.get().get_ref<const std::string&>();
    // A literal pattern was compiled once by the parser. regex_invalid marks a literal that failed
    // to compile, which answers false without retrying. Any other pattern is compiled here on
    // every test, from its current value.
    std::shared_ptr<const re2::RE2> regex = e.regex;
    if (!regex) {
      if (e.regex_invalid) return false;
      Operand pattern = operand(*e.args[1], current);
      if (pattern.nothing() || !pattern.get().is_string()) return false;
      regex = compile_iregexp(pattern.get().get_ref<const std::string&>());
      if (!regex) return false;
    }
    // The translation is unanchored, so match gets whole-string semantics from FullMatch, while
    // search accepts a hit anywhere.
    if (e.function->id == Function::Match) return re2::RE2::FullMatch(subject, *regex);
    return re2::RE2::PartialMatch(subject, *regex);
  }

  const json& root_;
  std::vector<Trail>* trails_;
  bool overflow_ = false;
};

}  // namespace

std::expected<std::vector<Located>, JsonPathError> evaluate(const QueryAst& query, const json& root,
                                                            std::vector<Trail>* trails) {
  Evaluator ev(root, trails);
  // The root starts at trail 0 only when paths are wanted, matching the entry select_nodes puts at
  // index 0.
  auto nodes = ev.run(query, root, trails ? 0 : kNoTrail);
  // On overflow the partial result is dropped and only the error is returned.
  if (ev.overflow()) {
    return std::unexpected(JsonPathError{
        fmt::format("query selects more than {} nodes", JsonPath::kMaxResults), 0, false});
  }
  return nodes;
}

}  // namespace velk::jsonpath::detail
