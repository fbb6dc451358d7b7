#include "jsonpath/iregexp.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "util/regex_literal.hpp"
#include "util/utf8.hpp"

namespace velk::jsonpath {
namespace {

// The general categories the subset names. RE2 knows all of them but Cn (unassigned), and its
// C lacks Cn too, so those two are spelled as complements of the assigned major classes.
constexpr std::array<std::string_view, 37> kCategories = {
    "L",  "Lu", "Ll", "Lt", "Lm", "Lo", "M",  "Mn", "Mc", "Me", "N",  "Nd", "Nl",
    "No", "P",  "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Z",  "Zs", "Zl", "Zp",
    "S",  "Sm", "Sc", "Sk", "So", "C",  "Cc", "Cf", "Co", "Cn", "Cs"};

constexpr std::string_view kAssignedMajors = "\\p{L}\\p{M}\\p{N}\\p{P}\\p{S}\\p{Z}";

// A category escape, already checked: how it reads in RE2 outside and inside a class.
struct CategoryEscape {
  std::string outside;                  // a complete atom
  std::optional<std::string> in_class;  // class items, when a class can hold them
  bool complement_only = false;         // only expressible as a whole negated class
};

CategoryEscape category_escape(std::string_view name, bool negated) {
  CategoryEscape e;
  if (name == "Cn" || name == "C") {
    // Cn: everything outside the assigned classes (RE2's C counts only Cc Cf Co Cs).
    // C: Cn together with RE2's C, which is everything outside L M N P S Z.
    std::string assigned(kAssignedMajors);
    if (name == "Cn") assigned += "\\p{C}";
    if (negated) {
      e.outside = "[" + assigned + "]";
      e.in_class = assigned;
    } else {
      e.outside = "[^" + assigned + "]";
      e.complement_only = true;
    }
    return e;
  }
  std::string text = fmt::format("\\{}{{{}}}", negated ? 'P' : 'p', name);
  e.outside = text;
  e.in_class = text;
  return e;
}

bool is_category(std::string_view name) {
  for (auto c : kCategories) {
    if (c == name && c != "Cs") return true;
  }
  return false;
}

class Translator {
 public:
  explicit Translator(std::string_view p) : p_(p) {}

  std::optional<std::string> run() {
    if (!util::is_valid_utf8(p_)) return std::nullopt;
    if (!alternation(0)) return std::nullopt;
    if (pos_ != p_.size()) return std::nullopt;
    return std::move(out_);
  }

 private:
  static constexpr int kMaxDepth = 100;

  bool at_end() const { return pos_ >= p_.size(); }
  char peek() const { return p_[pos_]; }

  // alternation := branch ("|" branch)*
  bool alternation(int depth) {
    if (depth > kMaxDepth) return false;
    if (!branch(depth)) return false;
    while (!at_end() && peek() == '|') {
      ++pos_;
      out_ += '|';
      if (!branch(depth)) return false;
    }
    return true;
  }

  // branch := (atom quantifier?)*
  bool branch(int depth) {
    while (!at_end() && peek() != '|' && peek() != ')') {
      if (!atom(depth)) return false;
      if (!at_end()) {
        if (!quantifier()) return false;
      }
    }
    return true;
  }

  bool quantifier() {
    char c = peek();
    if (c == '*' || c == '+' || c == '?') {
      out_ += c;
      ++pos_;
      return true;
    }
    if (c != '{') return true;
    std::size_t start = pos_++;
    auto digits = [&] {
      std::size_t b = pos_;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
      return p_.substr(b, pos_ - b);
    };
    std::string_view low = digits();
    if (low.empty()) return false;
    std::string_view high;
    bool comma = false;
    if (!at_end() && peek() == ',') {
      comma = true;
      ++pos_;
      high = digits();
    }
    if (at_end() || peek() != '}') return false;
    ++pos_;
    if (!high.empty()) {
      auto value = [](std::string_view d) {
        std::uint64_t v = 0;
        for (char ch : d) {
          v = v * 10 + static_cast<std::uint64_t>(ch - '0');
          if (v > 1'000'000) return std::uint64_t{1'000'001};
        }
        return v;
      };
      if (value(high) < value(low)) return false;
    }
    (void)comma;
    out_ += p_.substr(start, pos_ - start);
    return true;
  }

  bool atom(int depth) {
    char c = peek();
    switch (c) {
      case '(':
        ++pos_;
        out_ += "(?:";
        if (!alternation(depth + 1)) return false;
        if (at_end() || peek() != ')') return false;
        ++pos_;
        out_ += ')';
        return true;
      case '.':
        ++pos_;
        out_ += "[^\\n\\r]";
        return true;
      case '[':
        return char_class();
      case '\\':
        return escape_outside();
      case '*':
      case '+':
      case '?':
      case '{':
      case '}':
      case ']':
      case ')':
      case '|':
        return false;
      default:
        break;
    }
    std::size_t len = 1;
    util::utf8_sequence_at(p_, pos_, len);
    literal(p_.substr(pos_, len));
    pos_ += len;
    return true;
  }

  // A literal character written so RE2 reads it as itself, inside or outside a class.
  void literal(std::string_view ch) { util::append_regex_literal(out_, ch); }

  // After a backslash: the single-character escapes, or nothing when this is a category.
  // Returns the character (as UTF-8) it stands for, or empty for an invalid escape.
  std::string single_escape(char c) {
    switch (c) {
      case 'n':
        return "\n";
      case 'r':
        return "\r";
      case 't':
        return "\t";
      case '(':
      case ')':
      case '*':
      case '+':
      case '-':
      case '.':
      case '?':
      case '[':
      case '\\':
      case ']':
      case '^':
      case '{':
      case '|':
      case '}':
        return std::string(1, c);
      default:
        return {};
    }
  }

  // \p{Name} or \P{Name} at pos_ (on the p or P); the name checked.
  std::optional<CategoryEscape> category() {
    bool negated = peek() == 'P';
    ++pos_;
    if (at_end() || peek() != '{') return std::nullopt;
    std::size_t close = p_.find('}', pos_);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view name = p_.substr(pos_ + 1, close - pos_ - 1);
    if (!is_category(name)) return std::nullopt;
    pos_ = close + 1;
    return category_escape(name, negated);
  }

  bool escape_outside() {
    ++pos_;
    if (at_end()) return false;
    char c = peek();
    if (c == 'p' || c == 'P') {
      auto e = category();
      if (!e) return false;
      out_ += e->outside;
      return true;
    }
    std::string ch = single_escape(c);
    if (ch.empty()) return false;
    ++pos_;
    literal(ch);
    return true;
  }

  // One class character at pos_ (a plain character or a single-character escape), as UTF-8;
  // empty when none can stand here.
  std::string class_char() {
    char c = peek();
    if (c == '\\') {
      if (pos_ + 1 >= p_.size()) return {};
      char e = p_[pos_ + 1];
      if (e == 'p' || e == 'P') return {};
      std::string ch = single_escape(e);
      if (!ch.empty()) pos_ += 2;
      return ch;
    }
    if (c == '-' || c == '[' || c == ']') return {};
    std::size_t len = 1;
    util::utf8_sequence_at(p_, pos_, len);
    std::string ch(p_.substr(pos_, len));
    pos_ += len;
    return ch;
  }

  // [ ^? ( "-" / item ) item* "-"? ]  where item is a char, a range or a category escape.
  bool char_class() {
    ++pos_;
    bool negated = false;
    if (!at_end() && peek() == '^') {
      negated = true;
      ++pos_;
    }
    std::string items;
    std::vector<std::string> complements;  // atoms of categories a class cannot hold
    bool any = false;
    auto add_char = [&](std::string_view ch) {
      std::string saved = std::move(out_);
      out_.clear();
      literal(ch);
      items += out_;
      out_ = std::move(saved);
    };
    if (!at_end() && peek() == '-') {
      ++pos_;
      add_char("-");
      any = true;
    }
    while (!at_end() && peek() != ']') {
      if (peek() == '-') {
        // A hyphen is literal only as the very last item.
        if (pos_ + 1 < p_.size() && p_[pos_ + 1] == ']' && any) {
          ++pos_;
          add_char("-");
          continue;
        }
        return false;
      }
      if (peek() == '\\' && pos_ + 1 < p_.size() && (p_[pos_ + 1] == 'p' || p_[pos_ + 1] == 'P')) {
        ++pos_;
        auto e = category();
        if (!e) return false;
        if (e->in_class) {
          items += *e->in_class;
        } else {
          complements.push_back(e->outside);
        }
        any = true;
        continue;
      }
      std::string first = class_char();
      if (first.empty()) return false;
      if (!at_end() && peek() == '-' && pos_ + 1 < p_.size() && p_[pos_ + 1] != ']') {
        ++pos_;
        std::string last = class_char();
        if (last.empty()) return false;
        std::size_t a = 0, b = 0;
        if (util::decode_utf8(first, a) > util::decode_utf8(last, b)) return false;
        add_char(first);
        items += '-';
        add_char(last);
      } else {
        add_char(first);
      }
      any = true;
    }
    if (at_end() || !any) return false;
    ++pos_;
    if (complements.empty()) {
      out_ += negated ? "[^" : "[";
      out_ += items;
      out_ += ']';
      return true;
    }
    // A class that holds C or Cn: as an alternation of the plain items and the complements.
    // Its negation would need an intersection, which RE2 cannot write.
    if (negated) return false;
    out_ += "(?:";
    bool first = true;
    if (!items.empty()) {
      out_ += "[" + items + "]";
      first = false;
    }
    for (const auto& c : complements) {
      if (!first) out_ += '|';
      out_ += c;
      first = false;
    }
    out_ += ')';
    return true;
  }

  std::string_view p_;
  std::size_t pos_ = 0;
  std::string out_;
};

}  // namespace

std::optional<std::string> iregexp_to_re2(std::string_view pattern) {
  return Translator(pattern).run();
}

std::unique_ptr<const re2::RE2> compile_iregexp(std::string_view pattern) {
  auto translated = iregexp_to_re2(pattern);
  if (!translated) return nullptr;
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_never_capture(true);
  options.set_dot_nl(false);
  auto re = std::make_unique<const re2::RE2>(*translated, options);
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace velk::jsonpath
