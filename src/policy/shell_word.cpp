#include "policy/shell_word.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "policy/byte_set.hpp"
#include "util/utf8.hpp"

namespace velk::policy {

namespace {

int hex_value(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  if (h >= 'A' && h <= 'F') return h - 'A' + 10;
  return -1;
}

// The character a one-letter escape such as \n stands for, or '\0' when `e` is no such letter.
char simple_escape(char e) {
  switch (e) {
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'e':
    case 'E':
      return '\x1b';
    case 'f':
      return '\f';
    case 'v':
      return '\v';
    default:
      return '\0';
  }
}

// Reads up to `most` hex digits from body[i] on into value (which keeps only its low `mask`
// bits); returns how many were read.
std::size_t read_hex(std::string_view body, std::size_t& i, std::size_t most, std::uint32_t& value,
                     std::uint32_t mask = 0xFFFFFFFF) {
  std::size_t read = 0;
  for (; read < most && i < body.size() && hex_value(body[i]) >= 0; ++read, ++i)
    value = (value * 16 + static_cast<std::uint32_t>(hex_value(body[i]))) & mask;
  return read;
}

// \u and \U: a character by its code point, up to four (\u) or eight (\U) hex digits; without
// a digit the escape stays as written. A value that is no character is written as U+FFFD.
std::size_t decode_code_point(std::string_view body, std::size_t i, char e, std::string& out) {
  std::uint32_t value = 0;
  if (read_hex(body, i, e == 'u' ? 4 : 8, value) == 0) {
    out += '\\';
    out += e;
  } else if (value <= 0x7F) {
    out += static_cast<char>(value);
  } else {
    const bool character = value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
    util::append_utf8(out, character ? static_cast<char32_t>(value) : U'\uFFFD');
  }
  return i;
}

// \xHH: a byte by one or two hex digits; \x{H...}: by all the hex digits in the braces (the
// last two count), the closing brace optional. Without a digit, \x stays as written.
std::size_t decode_hex_byte(std::string_view body, std::size_t i, std::string& out) {
  const bool braced = i < body.size() && body[i] == '{';
  if (braced) ++i;
  std::uint32_t value = 0;
  const std::size_t read = read_hex(body, i, 2, value, 0xFF);
  if (braced) {
    read_hex(body, i, std::string_view::npos, value, 0xFF);
    if (i < body.size() && body[i] == '}') ++i;
  } else if (read == 0) {
    out += "\\x";
    return i;
  }
  out += static_cast<char>(value);
  return i;
}

// \NNN: a byte by one to three octal digits (the first already read as `first`).
std::size_t decode_octal_byte(std::string_view body, std::size_t i, char first, std::string& out) {
  int value = first - '0';
  for (int more = 0; more < 2 && i < body.size() && body[i] >= '0' && body[i] <= '7'; ++more, ++i)
    value = value * 8 + (body[i] - '0');
  out += static_cast<char>(value & 0xFF);
  return i;
}

// \cX: the control character of the next byte (its low five bits; \c? is DEL). \c\\ stands
// for \c and one backslash; \c at the end stays as written.
std::size_t decode_control(std::string_view body, std::size_t i, std::string& out) {
  if (i >= body.size()) {
    out += "\\c";
    return i;
  }
  const char c = body[i++];
  if (c == '\\' && i < body.size() && body[i] == '\\') ++i;
  out += c == '?' ? '\x7f' : static_cast<char>(c & 0x1F);
  return i;
}

}  // namespace

namespace detail {

// The text of a $'...' quote between its quotes, decoded as bash decodes it. Bytes that are not
// UTF-8 (an escape may make them) are written as U+FFFD, which the patterns read as one
// character, as they read the bytes.
void decode_ansi_c_body(std::string_view body, std::string& out) {
  std::string decoded;
  decoded.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i++];
    if (c != '\\' || i >= body.size()) {
      decoded += c;
      continue;
    }
    const char e = body[i++];
    if (const char simple = simple_escape(e)) {
      decoded += simple;
    } else if (e >= '0' && e <= '7') {
      i = decode_octal_byte(body, i, e, decoded);
    } else if (e == 'x') {
      i = decode_hex_byte(body, i, decoded);
    } else if (e == 'u' || e == 'U') {
      i = decode_code_point(body, i, e, decoded);
    } else if (e == 'c') {
      i = decode_control(body, i, decoded);
    } else if (e == '\\' || e == '\'' || e == '"' || e == '?') {
      decoded += e;
    } else {
      decoded += '\\';  // any other escape stays as written
      decoded += e;
    }
  }
  if (util::is_valid_utf8(decoded)) {
    out += decoded;
  } else {
    out += util::to_utf8_lossy(decoded);
  }
}

// Where the body of a $'...' quote that begins at body_start ends: at the first quote that no
// backslash escapes (a backslash and the byte after it are read as a pair), or at the end.
std::size_t ansi_c_body_end(std::string_view text, std::size_t body_start) {
  std::size_t i = body_start;
  while (i < text.size() && text[i] != '\'') i += text[i] == '\\' ? 2 : 1;
  return std::min(i, text.size());
}

}  // namespace detail

namespace {

// What WordUnquoter has read so far.
struct WordReading {
  std::string text;
  std::optional<MadeBy> made_by;
  std::size_t made_at = 0;
  ShellWord::Traits traits;

  // The shell makes the text from here on (the first such part counts).
  void mark(MadeBy kind) {
    if (made_by) return;
    made_by = kind;
    made_at = text.size();
  }
};

// Takes one word apart for unquote_word: run() reads it from the start onto `out`, one step for
// each kind of text (a quoted run, an escape, an expansion, a plain run, a pattern character).
// The result lives outside the reader, so the reader's own state can stay in registers across
// the appends.
class WordUnquoter {
 public:
  WordUnquoter(std::string_view raw, WordReading& out) : raw_(raw), n_(raw.size()), out_(out) {}

  void run() {
    while (i_ < n_) {
      const char c = raw_[i_];
      const char next = i_ + 1 < n_ ? raw_[i_ + 1] : '\0';
      if (quote_ == Quote::single) {
        single_quoted();
      } else if ((c == '$' && next == '(') || c == '`') {
        if (!skips_empty_substitution(c)) {
          keep_rest_as_written();
          break;
        }
      } else if (c == '$' && quote_ == Quote::none && next == '\'') {
        ansi_c_quoted();
      } else if (c == '$' && quote_ == Quote::none && next == '"') {
        quote_ = Quote::double_quote;
        out_.traits.translated = true;
        i_ += 2;
      } else {
        if (c == '$' && name_start(next)) out_.mark(MadeBy::parameter);
        unquoted_or_double_quoted(c, next);
      }
    }
  }

 private:
  enum class Quote : unsigned char { none, single, double_quote };
  enum class Brace : unsigned char { none, open, list, sequence };  // {, then a comma or ".."

  // Outside quotes: the bytes of patterns and brace lists; the bytes that end a plain run.
  static constexpr ByteSet kPatternBytes{"*?[{,.}"};
  static constexpr ByteSet kUnquotedStops{"'\"\\$`*?[{,.}"};
  static constexpr ByteSet kDoubleQuotedStops{"\"\\$`"};

  // A character that may follow "$" to begin a parameter expansion.
  static bool name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '{' || c == '@' || c == '*' || c == '#' || c == '?' || c == '$' || c == '!' ||
           c == '-';
  }

  // Inside '...': everything up to the closing quote, as written.
  void single_quoted() {
    const std::size_t close = std::min(raw_.find('\'', i_), n_);
    out_.text.append(raw_.substr(i_, close - i_));
    if (close < n_) quote_ = Quote::none;
    i_ = close + 1;
  }

  // At $'...': the quote found whole first, as the shell finds it, and its body then decoded.
  void ansi_c_quoted() {
    const std::size_t body = i_ + 2;
    const std::size_t end = detail::ansi_c_body_end(raw_, body);
    detail::decode_ansi_c_body(raw_.substr(body, end - body), out_.text);
    i_ = std::min(end + 1, n_);
  }

  // At a backquote or "$(": a substitution of nothing but white space gives nothing
  // (rm --recu``rsive runs rm --recursive). Steps over one and says so.
  bool skips_empty_substitution(char c) {
    const std::size_t body = c == '`' ? i_ + 1 : i_ + 2;
    const std::size_t end = raw_.find_first_not_of(" \t\n", body);
    if (end == std::string_view::npos || raw_[end] != (c == '`' ? '`' : ')')) return false;
    i_ = end + 1;
    return true;
  }

  // What any other expansion gives is not known here: the rest is kept as written.
  void keep_rest_as_written() {
    out_.mark(MadeBy::substitution);
    out_.text.append(raw_.substr(i_));
    i_ = n_;
  }

  // A byte outside quotes or inside double quotes.
  void unquoted_or_double_quoted(char c, char next) {
    if (c == '\\') {
      backslash(c, next);
    } else if (c == '"') {
      quote_ = quote_ == Quote::double_quote ? Quote::none : Quote::double_quote;
      ++i_;
    } else if (c == '\'' && quote_ == Quote::none) {
      quote_ = Quote::single;
      ++i_;
    } else if (quote_ == Quote::double_quote || !kPatternBytes.contains(c)) {
      plain_run();
    } else {
      pattern_character(c, next);
      ++i_;
    }
  }

  void backslash(char c, char next) {
    if (i_ + 1 >= n_) {
      out_.text += c;
      ++i_;
    } else if (quote_ == Quote::double_quote &&
               std::string_view("$`\"\\\n").find(next) == std::string_view::npos) {
      out_.text += c;  // inside double quotes only these are escaped
      ++i_;
    } else {
      if (next != '\n') out_.text += next;  // an escaped line break joins the lines
      i_ += 2;
    }
  }

  // A run of characters that change nothing here, taken at once.
  void plain_run() {
    std::size_t end = i_ + 1;
    const ByteSet& stops = quote_ == Quote::none ? kUnquotedStops : kDoubleQuotedStops;
    while (end < n_ && !stops.contains(raw_[end])) ++end;
    out_.text.append(raw_.substr(i_, end - i_));
    i_ = end;
  }

  // One of *?[{,.} outside quotes: a glob character, or a step of a brace list {a,b} or
  // sequence {1..9}.
  void pattern_character(char c, char next) {
    if (c == '*' || c == '?' || (c == '[' && raw_.find(']', i_ + 1) != std::string_view::npos))
      out_.mark(MadeBy::pattern);
    if (c == '{') brace_ = Brace::open;
    if (c == ',' && brace_ == Brace::open) brace_ = Brace::list;
    if (c == '.' && next == '.' && brace_ == Brace::open) brace_ = Brace::sequence;
    if (c == '}' && (brace_ == Brace::list || brace_ == Brace::sequence)) {
      out_.mark(MadeBy::pattern);
      if (brace_ == Brace::sequence) out_.traits.brace_sequence = true;
      ++out_.traits.brace_lists;
      brace_ = Brace::none;
    }
    out_.text += c;
  }

  const std::string_view raw_;
  const std::size_t n_;
  std::size_t i_ = 0;
  Quote quote_ = Quote::none;
  Brace brace_ = Brace::none;
  WordReading& out_;
};

}  // namespace

ShellWord read_shell_word(std::string_view raw) {
  WordReading out;
  out.text.reserve(raw.size());
  WordUnquoter(raw, out).run();
  return ShellWord(std::move(out.text), out.made_by, out.made_at, out.traits);
}

namespace {

// Brace expansion as bash makes it, on the written text of one word.
class BraceExpander {
 public:
  BraceExpander(std::size_t& words, std::size_t& bytes) : words_(words), bytes_(bytes) {}

  // Whether the braces of `text` nest deeper than the depth limit anywhere, quotes, escapes and
  // substitutions followed as gobble follows them: such a word is not expanded at all, which
  // spares a scan of the whole word at each level.
  static bool nests_too_deep(std::string_view text) {
    const std::size_t n = text.size();
    int level = 0;
    char quoted = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text[i];
      const char next = i + 1 < n ? text[i + 1] : '\0';
      if (c == '\\' && (quoted == 0 || quoted == '"' || quoted == '`')) {
        ++i;
      } else if (quoted != 0) {
        if (c == quoted) quoted = 0;
        if (quoted == '"' && c == '$' && next == '(') i = substitution_end(text, i + 2);
      } else if (c == '"' || c == '\'' || c == '`') {
        quoted = c;
      } else if ((c == '$' || c == '<' || c == '>') && next == '(') {
        i = substitution_end(text, i + 2);
      } else if (c == '{' && ++level > kDepthLimit) {
        return true;
      } else if (c == '}' && level > 0) {
        --level;
      }
    }
    return false;
  }

  // The words of `text`; nothing past the budget or for a sequence this reading cannot spell.
  // Only the words of the whole word count against the word budget, once each; the words made
  // on the way are each bounded by it.
  std::optional<std::vector<std::string>> expand(std::string_view text) {
    if (depth_ == 0) {
      if (nests_too_deep(text)) return std::nullopt;
      scan_budget_ = kScanFactor * text.size() + kScanAllowance;
    }
    if (++depth_ > kDepthLimit) return std::nullopt;
    std::optional<std::vector<std::string>> out = expand_text(text);
    --depth_;
    if (over_budget_) return std::nullopt;
    if (depth_ > 0 || !out) return out;
    // bash drops the words that come out empty and unquoted ({a,}, {,{,}}).
    std::erase_if(*out, [](const std::string& word) { return word.empty(); });
    if (out->size() > words_) return std::nullopt;
    words_ -= out->size();
    return out;
  }

 private:
  static constexpr int kDepthLimit = 64;
  // The bytes the searches of one word may visit: a few scans of the word for each of a few levels
  // of nesting, and some to spare for short words.
  static constexpr std::size_t kScanFactor = 16;
  static constexpr std::size_t kScanAllowance = 64 * 1024;

  static bool brace_white_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

  // Where the substitution whose body begins at text[body] closes: the ")" that brings its
  // parentheses back to none, quotes and escapes followed; or the end.
  static std::size_t substitution_end(std::string_view text, std::size_t body) {
    int level = 1;
    char quote = 0;
    for (std::size_t i = body; i < text.size(); ++i) {
      const char c = text[i];
      if (quote == '\'') {
        if (c == '\'') quote = 0;
        continue;
      }
      if (c == '\\') {
        ++i;
        continue;
      }
      if (quote == '"') {
        if (c == '"') quote = 0;
        continue;
      }
      if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '(') {
        ++level;
      } else if (c == ')' && --level == 0) {
        return i;
      }
    }
    return text.size();
  }

  // From text[i] on, the first `satisfy` that stands unquoted at the outer level of braces (a
  // "{" between white space, or before "}" after white space, is no opening; a "}" counts only
  // after a "," or ".." of the list), or npos. ${...}, $(...), <(...) and >(...) are passed over.
  // gobble, its steps counted against the scan budget: a word with many braces that open no
  // list ({x}{x}{x}...) would otherwise be scanned to its end once for each of them. Past the
  // budget every search fails, and the expansion with it.
  std::size_t gobble(std::string_view text, std::size_t i, char satisfy) {
    if (scan_budget_ == 0) return std::string_view::npos;
    const std::size_t found = gobble_unbounded(text, i, satisfy);
    const std::size_t end = found == std::string_view::npos ? text.size() : found;
    const std::size_t steps = (end > i ? end - i : 0) + 1;
    scan_budget_ -= std::min(scan_budget_, steps);
    if (scan_budget_ == 0) over_budget_ = true;
    return over_budget_ ? std::string_view::npos : found;
  }

  static std::size_t gobble_unbounded(std::string_view text, std::size_t i, char satisfy) {
    const std::size_t n = text.size();
    int level = 0;
    char quoted = 0;
    int commas = satisfy == '}' ? 0 : 1;
    for (; i < n; ++i) {
      const char c = text[i];
      const char next = i + 1 < n ? text[i + 1] : '\0';
      if (c == '\\' && (quoted == 0 || quoted == '"' || quoted == '`')) {
        ++i;
        continue;
      }
      if (c == '$' && next == '{' && quoted != '\'') {
        ++i;
        if (quoted == 0) ++level;
        continue;
      }
      if (quoted != 0) {
        if (c == quoted) quoted = 0;
        if (quoted == '"' && c == '$' && next == '(') i = substitution_end(text, i + 2);
        continue;
      }
      if (c == '"' || c == '\'' || c == '`') {
        quoted = c;
        continue;
      }
      if ((c == '$' || c == '<' || c == '>') && next == '(') {
        i = substitution_end(text, i + 2);
        continue;
      }
      if (c == satisfy && level == 0 && commas > 0) {
        if (c == '{' && (i == 0 || brace_white_space(text[i - 1])) &&
            (next == '\0' || brace_white_space(next) || next == '}'))
          continue;
        return i;
      }
      if (c == '{') {
        ++level;
      } else if (c == '}' && level > 0) {
        --level;
      } else if (satisfy == '}' && level == 0 &&
                 (c == ',' || (c == '.' && next == '.' && i + 2 < n && text[i + 2] != '}'))) {
        ++commas;
      }
    }
    return std::string_view::npos;
  }

  // Whether `words` more words fit in the word budget, spending `bytes` of the byte budget.
  bool spend(std::size_t words, std::size_t bytes) {
    if (words > words_ || bytes > bytes_) return false;
    bytes_ -= bytes;
    return true;
  }

  // Every word of `heads` followed by every word of `tails`, in that order.
  std::optional<std::vector<std::string>> product(const std::vector<std::string>& heads,
                                                  const std::vector<std::string>& tails) {
    if (!tails.empty() && heads.size() > words_ / tails.size()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(heads.size() * tails.size());
    for (const std::string& head : heads) {
      for (const std::string& tail : tails) {
        if (!spend(0, head.size() + tail.size())) return std::nullopt;
        out.push_back(head + tail);
      }
    }
    return out;
  }

  std::optional<std::vector<std::string>> expand_text(std::string_view text) {
    // The first "{" that begins a brace expansion: one whose closing brace is found.
    std::size_t open = std::string_view::npos;
    for (std::size_t i = 0;;) {
      const std::size_t found = gobble(text, i, '{');
      if (found == std::string_view::npos) break;
      if (gobble(text, found + 1, '}') != std::string_view::npos) {
        open = found;
        break;
      }
      i = found + 1;
    }
    if (open == std::string_view::npos) return std::vector<std::string>{std::string(text)};
    const std::size_t close = gobble(text, open + 1, '}');
    const std::string_view preamble = text.substr(0, open);
    const std::string_view amble = text.substr(open + 1, close - open - 1);
    const std::string_view postamble = text.substr(close + 1);
    std::optional<std::vector<std::string>> middle;
    // Whether the list holds a comma that no backslash escapes, as bash looks for one.
    bool comma = false;
    for (std::size_t k = 0; k < amble.size() && !comma; ++k) {
      if (amble[k] == '\\') {
        ++k;
      } else {
        comma = amble[k] == ',';
      }
    }
    if (!comma) {
      middle = sequence(amble);
      if (!middle && !sequence_refused_) {
        middle = std::vector<std::string>{std::string(text.substr(open, close - open + 1))};
      }
    } else {
      middle = elements(amble);
    }
    if (!middle) return std::nullopt;
    std::vector<std::string> heads{std::string(preamble)};
    std::optional<std::vector<std::string>> out = product(heads, *middle);
    if (!out) return std::nullopt;
    if (postamble.empty()) return out;
    const std::optional<std::vector<std::string>> tails = expand(postamble);
    if (!tails) return std::nullopt;
    return product(*out, *tails);
  }

  // The elements of a list, split at its outer commas, each expanded in turn.
  std::optional<std::vector<std::string>> elements(std::string_view amble) {
    std::vector<std::string> out;
    for (std::size_t start = 0;;) {
      std::size_t comma = gobble(amble, start, ',');
      const std::string_view element = amble.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      std::optional<std::vector<std::string>> words = expand(element);
      if (!words) return std::nullopt;
      if (words->size() > words_ - std::min(words_, out.size())) return std::nullopt;
      for (std::string& word : *words) out.push_back(std::move(word));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return out;
  }

  static std::optional<long long> integer(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    if (i == text.size() || text.size() - i > 12) return std::nullopt;
    long long value = 0;
    for (std::size_t k = i; k < text.size(); ++k) {
      if (text[k] < '0' || text[k] > '9') return std::nullopt;
      value = value * 10 + (text[k] - '0');
    }
    return text[0] == '-' ? -value : value;
  }

  static bool letter(std::string_view text) {
    return text.size() == 1 &&
           ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
  }

  // {x..y} and {x..y..step}, of integers or of single letters. Nothing when the text is no
  // sequence, and then sequence_refused_ tells whether it is one this reading will not make
  // (too many words, or characters between the letters that are not letters).
  std::optional<std::vector<std::string>> sequence(std::string_view amble) {
    sequence_refused_ = false;
    const std::size_t dots = amble.find("..");
    if (dots == std::string_view::npos) return std::nullopt;
    const std::string_view lhs = amble.substr(0, dots);
    std::string_view rhs = amble.substr(dots + 2);
    long long step = 1;
    if (const std::size_t more = rhs.find(".."); more != std::string_view::npos) {
      const std::optional<long long> given = integer(rhs.substr(more + 2));
      if (!given) return std::nullopt;
      step = *given == 0 ? 1 : (*given < 0 ? -*given : *given);
      rhs = rhs.substr(0, more);
    }
    std::vector<std::string> out;
    const auto count = [&](long long from, long long to) {
      return static_cast<unsigned long long>((from < to ? to - from : from - to) / step) + 1;
    };
    if (letter(lhs) && letter(rhs)) {
      const long long from = lhs[0];
      const long long to = rhs[0];
      for (long long c = std::min(from, to); c <= std::max(from, to); ++c) {
        if (!letter(std::string_view(std::string(1, static_cast<char>(c))))) {
          sequence_refused_ = true;
          return std::nullopt;
        }
      }
      if (!spend(count(from, to), 2 * count(from, to))) {
        sequence_refused_ = true;
        return std::nullopt;
      }
      for (long long c = from; from <= to ? c <= to : c >= to; c += from <= to ? step : -step)
        out.emplace_back(1, static_cast<char>(c));
      return out;
    }
    const std::optional<long long> from = integer(lhs);
    const std::optional<long long> to = integer(rhs);
    if (!from || !to) return std::nullopt;
    const auto zero_padded = [](std::string_view t) {
      return (t.size() > 1 && t[0] == '0') || (t.size() > 2 && t[0] == '-' && t[1] == '0');
    };
    const std::size_t width =
        zero_padded(lhs) || zero_padded(rhs) ? std::max(lhs.size(), rhs.size()) : 0;
    const unsigned long long n = count(*from, *to);
    if (n > words_ || !spend(n, n * (width + 21))) {
      sequence_refused_ = true;
      return std::nullopt;
    }
    for (long long v = *from; *from <= *to ? v <= *to : v >= *to;
         v += *from <= *to ? step : -step) {
      std::string digits = std::to_string(v < 0 ? -v : v);
      const std::size_t sign = v < 0 ? 1 : 0;
      if (digits.size() + sign < width) digits.insert(0, width - sign - digits.size(), '0');
      out.push_back(v < 0 ? "-" + digits : digits);
    }
    return out;
  }

  std::size_t& words_;
  std::size_t& bytes_;
  int depth_ = 0;
  bool sequence_refused_ = false;
  std::size_t scan_budget_ = 0;
  bool over_budget_ = false;
};

}  // namespace

std::optional<std::vector<std::string>> expand_braces(std::string_view word,
                                                      std::size_t& word_budget,
                                                      std::size_t& byte_budget) {
  if (word.find('{') == std::string_view::npos || word.find('}') == std::string_view::npos)
    return std::vector<std::string>{std::string(word)};
  return BraceExpander(word_budget, byte_budget).expand(word);
}

}  // namespace velk::policy
