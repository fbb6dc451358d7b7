#include "policy/command_words.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace velk::policy::detail {

std::optional<std::string> look(std::string_view raw, CommandReading& reading) {
  if (kQuoting.find_in(raw) == kNone && kExpanding.find_in(raw) == kNone) return std::string(raw);
  const ShellWord word = read_shell_word(raw);
  if (const std::optional<std::string_view> text = word.literal()) return std::string(*text);
  reading.needs_approval = true;
  return std::nullopt;
}

std::optional<std::string> look_assignment(std::string_view raw, CommandReading& reading) {
  if (kQuoting.find_in(raw) == kNone && kExpanding.find_in(raw) == kNone) return std::string(raw);
  const ShellWord word = read_shell_word(raw);
  if (const std::optional<std::string_view> text = word.literal()) return std::string(*text);
  // bash makes no file names of an assignment: a [ or * in it is text (a subscript, a value).
  if (word.made_by() == MadeBy::pattern && is_assignment(word.spelled_for_refusals()))
    return word.spelled_for_refusals();
  const std::string_view known = word.known_prefix();
  if (known.find('=') != kNone && is_assignment(known)) return std::string(known);
  reading.needs_approval = true;
  return std::nullopt;
}

std::string spelled_for_refusals(std::string_view raw) {
  if (kQuoting.find_in(raw) == kNone) return std::string(raw);
  return read_shell_word(raw).spelled_for_refusals();
}

std::size_t offset_in(std::string_view text, std::string_view piece) {
  return static_cast<std::size_t>(piece.data() - text.data());
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == kNone || slash + 1 == path.size()) return path;
  return path.substr(slash + 1);
}

bool is_assignment(std::string_view word) {
  const auto name_char = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           (!first && c >= '0' && c <= '9');
  };
  std::size_t i = 0;
  if (word.empty() || !name_char(word[0], true)) return false;
  while (i < word.size() && name_char(word[i], i == 0)) ++i;
  if (i < word.size() && word[i] == '[') {
    const std::size_t close = word.find(']', i);
    if (close == kNone) return false;
    i = close + 1;
  }
  if (i < word.size() && word[i] == '+') ++i;
  return i < word.size() && word[i] == '=';
}

// Whether an assignment (NAME=, NAME+=, NAME[...]=, as the shell passes it on) sets a variable
// that is read as code.
bool assigns_code_variable(std::string_view assignment) {
  const std::size_t end = assignment.find_first_of("[+=");
  const std::string_view name = assignment.substr(0, end);
  return name.starts_with("BASH_FUNC_") || name.starts_with("LD_") || name.starts_with("LC_") ||
         listed(kCodeVariables, name) || listed(kSessionVariables, name);
}

// Whether the text reaches arithmetic ($((...)), $[...], ((...)), [[ ... -eq ... ]]) with a name,
// a quote or an escape in it. The shell reads a name's value as an expression in its own right,
// and a quoted array subscript is expanded once more, substitutions included: neither is text
// this reading can judge. Arithmetic of plain numbers is left alone.
bool arithmetic_with_names(std::string_view text) {
  // The first "$((", "$[" or "((": the first such "$", then a "((" before it, each found from
  // one "$" or "(" to the next (a long text may have neither).
  std::size_t start = kNone;
  for (std::size_t at = text.find('$'); at != kNone; at = text.find('$', at + 1)) {
    const std::string_view after = text.substr(at + 1);
    if (after.starts_with('[') || after.starts_with("((")) {
      start = at;
      break;
    }
  }
  for (std::size_t at = text.find('('); at != kNone && at < start; at = text.find('(', at + 1)) {
    if (text.substr(at + 1).starts_with('(')) {
      start = at;
      break;
    }
  }
  if (text.starts_with("[[")) {
    for (std::string_view op : {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"}) {
      if (text.find(op) != kNone) start = 0;
    }
  }
  if (start == kNone) return false;
  return kNameOrQuote.find_in(text, start) != kNone;
}

// Whether a word holds an array subscript whose text would be expanded once more: "[" and a
// substitution that quoting kept from running now (unset 'a[$(cmd)]', x='a[$(cmd)]').
bool quoted_subscript_code(const ShellWord& word) {
  // A substitution that runs now is judged as one.
  if (word.made_by() == MadeBy::substitution) return false;
  const std::string& text = word.spelled_for_refusals();
  const std::size_t bracket = text.find('[');
  if (bracket == kNone) return false;
  return text.find("$(", bracket) != kNone || text.find('`', bracket) != kNone;
}

// Whether a word from words[from] on is a short option word holding the letter.
bool has_option_letter(const Words& words, std::size_t from, char letter, CommandReading& reading) {
  for (std::size_t k = from; k < words.size(); ++k) {
    if (is_redirection_operator(words[k])) {
      ++k;
      continue;
    }
    const std::optional<std::string> looked = look(words[k], reading);
    if (!looked) continue;
    const std::string_view word(*looked);
    if (word.size() > 1 && word[0] == '-' && word[1] != '-' && word.find(letter) != kNone)
      return true;
  }
  return false;
}

// Whether a redirection operator opens its target for writing (>, >>, >|, &>, &>>, <>, n>...);
// >&n and <&n duplicate a descriptor and name no file.
bool writes_target(std::string_view op) {
  return op.find('>') != kNone;
}

// The operator without the descriptor before it (2>, {fd}>).
std::string_view bare_operator(std::string_view op) {
  if (op.starts_with('{')) op.remove_prefix(std::min(op.size(), op.find('}') + 1));
  return op.substr(std::min(op.size(), op.find_first_not_of("0123456789")));
}

// A path with "." and empty components taken out and ".." applied, as the file system reads it.
std::string lexically_normal(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0; pos <= path.size();) {
    std::size_t end = path.find('/', pos);
    if (end == kNone) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string out = path.starts_with('/') ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out;
}

// Whether a redirection target is a network socket the shell opens itself (/dev/tcp/HOST/PORT,
// /dev/udp/HOST/PORT) or reaches into another process (its descriptors, memory or root under
// /proc/PID/).
bool names_socket_or_process(std::string_view target) {
  const std::string path = lexically_normal(target);
  const std::string_view p(path);
  if (p.starts_with("/dev/tcp") || p.starts_with("/dev/udp")) return true;
  if (!p.starts_with("/proc/")) return false;
  const std::size_t end = p.find('/', 6);
  const std::string_view process = p.substr(6, end == kNone ? kNone : end - 6);
  return process != "self" && process != "thread-self" && !process.empty();
}

namespace {

// Whether a descriptor number, as bash reads it (decimal, leading zeros allowed), is one of the
// standard three.
bool standard_descriptor(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  if (first == kNone) return true;  // 0, 00, ...
  digits.remove_prefix(first);
  return digits.size() == 1 && digits[0] <= '2';
}

// Whether a duplication or move (n>&m, n<&m, n>&m-) reaches a descriptor other than 0, 1 and 2 on
// either side. The session's own channels live on such descriptors; a command that copies one
// onto its standard streams, or a standard stream onto one, reads or writes what is not its own.
// Closing a descriptor (n>&-) duplicates nothing.
bool duplicates_beyond_standard(std::string_view op, std::string_view target) {
  if (target == "-") return false;
  const std::string_view source = op.substr(0, op.find_first_not_of("0123456789"));
  if (!source.empty() && !standard_descriptor(source)) return true;
  if (target.ends_with('-')) target.remove_suffix(1);
  return !target.empty() && (target.find('-') != kNone || !standard_descriptor(target));
}

}  // namespace

// Every redirection of the segment, on every descriptor and with every operator. The files that
// they write are kept, as the shell opens them, to be judged like the paths of file writes. What
// this reading does not understand needs approval: a target that an expansion, a pattern or a
// tilde makes, a network socket or another process's descriptor to read or write, a descriptor
// opened for reading and writing at once (<>), and a named descriptor ({NAME}>), whose number
// the command then uses through an expansion.
void read_redirections(const Words& words, CommandReading& reading) {
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (!is_redirection_operator(words[k])) continue;
    std::string_view op = words[k];
    // After a duplication (<&, >&) bash reads the number that begins an operator word as the
    // duplication's descriptor, and what follows the number as a redirection of its own on its
    // default descriptor: `<& 1>out` is `<&1` and then `>out`, which writes `out`.
    while (op.ends_with('&') && k + 1 < words.size() && is_redirection_operator(words[k + 1]) &&
           words[k + 1].find_first_of("0123456789") == 0) {
      const std::string_view next = words[k + 1];
      const std::string_view digits = next.substr(0, next.find_first_not_of("0123456789"));
      if (op.starts_with('{') || duplicates_beyond_standard(op, digits))
        reading.needs_approval = true;
      op = next.substr(digits.size());
      ++k;
    }
    const std::string_view bare = bare_operator(op);
    if (op.starts_with('{') || bare == "<>") reading.needs_approval = true;
    if (k + 1 >= words.size()) continue;
    const std::string_view raw = words[++k];
    // A here-document's word is its delimiter and a here-string's the text it feeds: neither
    // names a file (what they feed a shell is judged where the shell is read).
    if (bare.starts_with("<<")) continue;
    if (raw.starts_with('~')) {
      reading.needs_approval = true;
      continue;
    }
    const std::optional<std::string> target = look(raw, reading);
    if (!target) continue;
    if (op.ends_with('&') && target->find_first_not_of("0123456789-") == kNone) {
      if (duplicates_beyond_standard(op, *target)) reading.needs_approval = true;
      continue;
    }
    if (names_socket_or_process(*target)) {
      reading.needs_approval = true;
      continue;
    }
    if (writes_target(op)) reading.written_paths.push_back(*target);
  }
}

// Whether an array subscript holds more than plain numbers: the shell evaluates an indexed
// array's subscript as arithmetic, and a name in it is read for its value as an expression in
// its own right, which may hold a further subscript with a substitution.
bool subscript_reads_names(std::string_view subscript) {
  return subscript.find_first_not_of("0123456789 +-*/%()") != kNone;
}

// For a name as a builtin or an assignment sets it (NAME, NAME[SUBSCRIPT], NAME+=...): whether
// setting it needs approval, since bash reads the variable as code or a program table, or
// evaluates the subscript as arithmetic on names.
bool sets_code_or_arithmetic(std::string_view target) {
  const std::size_t bracket = target.find('[');
  if (bracket != kNone) {
    const std::size_t close = target.find(']', bracket);
    if (subscript_reads_names(
            target.substr(bracket + 1, close == kNone ? kNone : close - bracket - 1)))
      return true;
  }
  return assigns_code_variable(target);
}

// Whether an assignment word (as the shell passes it on) needs approval: a code variable, a
// subscript of names, or a compound array value with subscripts ([KEY]=VALUE), which are
// evaluated the same way.
bool assignment_needs_approval(std::string_view plain) {
  const std::size_t eq = plain.find('=');
  if (sets_code_or_arithmetic(plain.substr(0, eq))) return true;
  if (eq == kNone) return false;
  const std::string_view value = plain.substr(eq + 1);
  return value.starts_with('(') && value.find('[') != kNone;
}

// The words from `from` to `to` joined by one space (words written together, such as a
// redirection operator and its target, stay together); redirections (operator and target) left
// out when asked.
// At most the bytes that joining words[from, to) with one space between them makes, reserved at
// once: a joined text of a long segment is built without growing it again and again.
std::size_t joined_size(const Words& words, std::size_t from, std::size_t to) {
  to = std::min(to, words.size());
  if (from >= to) return 0;
  return static_cast<std::size_t>(words[to - 1].data() + words[to - 1].size() -
                                  words[from].data()) +
         (to - from);
}

std::optional<std::string_view> written_slice(const Words& words, std::size_t from,
                                              std::size_t to) {
  to = std::min(to, words.size());
  if (from >= to) return std::nullopt;
  for (std::size_t i = from + 1; i < to; ++i) {
    const char* previous_end = words[i - 1].data() + words[i - 1].size();
    if (words[i].data() != previous_end &&
        !(words[i].data() == previous_end + 1 && *previous_end == ' '))
      return std::nullopt;
  }
  return std::string_view(
      words[from].data(),
      static_cast<std::size_t>(words[to - 1].data() + words[to - 1].size() - words[from].data()));
}

std::string join_words(const Words& words, std::size_t from, std::size_t to,
                       bool drop_redirections) {
  std::string joined;
  to = std::min(to, words.size());
  if (from >= to) return joined;
  // Without a redirection to leave out, words written one space apart are joined as written.
  if (!drop_redirections ||
      std::none_of(words.begin() + static_cast<std::ptrdiff_t>(from),
                   words.begin() + static_cast<std::ptrdiff_t>(to),
                   [](std::string_view word) { return is_redirection_operator(word); })) {
    if (const std::optional<std::string_view> written = written_slice(words, from, to))
      return std::string(*written);
  }
  joined.reserve(joined_size(words, from, to));
  const char* previous_end = nullptr;
  for (std::size_t i = from; i < to && i < words.size(); ++i) {
    if (drop_redirections && is_redirection_operator(words[i])) {
      ++i;
      continue;
    }
    if (!joined.empty() && words[i].data() != previous_end) joined += ' ';
    joined.append(words[i]);
    previous_end = words[i].data() + words[i].size();
  }
  return joined;
}

// The words from `from` on as the program sees them: the command word (spelled as given), then
// each other word unquoted, redirections left out, joined by one space. Quoting inside a word does
// not change what the program receives: rm '-rf' ~ and rm -r""f ~ run rm -rf ~.
std::string argument_words(const Words& words, std::size_t from, std::string_view command,
                           LineWordsCache& cache) {
  std::string joined;
  joined.reserve(command.size() + joined_size(words, from + 1, words.size()));
  joined.append(command);
  for (std::size_t i = from + 1; i < words.size(); ++i) {
    if (is_redirection_operator(words[i])) {
      ++i;
      continue;
    }
    joined += ' ';
    // Appended in place: most words need no unquoting, and a long segment has many.
    if (kQuoting.find_in(words[i]) == kNone) {
      joined.append(words[i]);
    } else {
      joined.append(cache.spelled_for_refusals(words[i]));
    }
  }
  return joined;
}

// The words from `from` on with every redirection (operator and target, one space between them)
// moved after the other words, which keep their order and spelling. The shell sets redirections up
// wherever they stand among the words, so rm>/dev/null -rf <x and rm -rf <x >/dev/null are one
// command: this spelling is the same for both.
std::string redirections_last(const Words& words, std::size_t from, std::string_view command) {
  std::string joined;
  joined.reserve(command.size() + joined_size(words, from + 1, words.size()));
  joined.append(command);
  std::string redirections;
  for (std::size_t i = from + 1; i < words.size(); ++i) {
    if (is_redirection_operator(words[i])) {
      redirections += ' ';
      redirections.append(words[i]);
      if (i + 1 < words.size()) {
        redirections += ' ';
        redirections.append(words[++i]);
      }
      continue;
    }
    joined += ' ';
    joined.append(words[i]);
  }
  joined += redirections;
  return joined;
}

// Two texts with one space between them.
std::string spaced(std::string_view a, std::string_view b) {
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  joined += ' ';
  joined.append(b);
  return joined;
}

// Assignments, "!" and redirections before the command word.
std::size_t skip_prefix(const Words& words, std::size_t pos) {
  while (pos < words.size()) {
    if (words[pos] == "!" || is_assignment(words[pos])) {
      ++pos;
    } else if (is_redirection_operator(words[pos])) {
      pos += 2;
    } else {
      break;
    }
  }
  return pos;
}

void add_further(CommandReading& reading, std::string_view text) {
  text = util::trim_white_space(text);
  if (text.empty()) return;
  for (std::string_view known : reading.further) {
    if (known == text) return;
  }
  reading.further.push_back(text);
}

void add_further(CommandReading& reading, std::deque<std::string>& texts, std::string text) {
  if (util::trim_white_space(text).empty()) return;
  texts.push_back(std::move(text));
  reading.further.push_back(texts.back());
}

// Where the options of a wrapper that begin at words[i] may end: where skip_options ends them,
// and where they end when a long option the table does not name (or, for a program whose short
// options are not known, an option letter) takes the next word as its value. In order, without
// repeats; linear in the words.
std::vector<std::size_t> possible_option_ends(const Words& words, std::size_t i,
                                              const OptionRules& rules, bool short_unknown,
                                              CommandReading& reading) {
  const std::size_t n = words.size();
  std::vector<std::size_t> ends;
  if (i >= n) return {n};
  std::vector<bool> reached(n + 1, false);
  reached[i] = true;
  const auto reach = [&](std::size_t p) { reached[std::min(p, n)] = true; };
  for (std::size_t p = i; p < n; ++p) {
    if (!reached[p]) continue;
    if (is_redirection_operator(words[p])) {
      reach(p + 2);
      continue;
    }
    const std::optional<std::string> looked = look(words[p], reading);
    if (!looked) continue;
    const std::string& word = *looked;
    if (word == "--") {
      ends.push_back(p + 1);
      continue;
    }
    if (word == "-") {
      reach(p + 1);
      continue;
    }
    if (word.size() < 2 || word[0] != '-') {
      ends.push_back(p);
      continue;
    }
    const std::string_view option(word);
    if (option.starts_with("--")) {
      const std::size_t eq = option.find('=');
      const bool takes_value = eq == kNone && listed(rules.long_with_value, option);
      reach(takes_value ? p + 2 : p + 1);
      if (eq == kNone && !takes_value) reach(p + 2);
      continue;
    }
    const std::size_t letter = option.find_first_of(rules.letters_with_value, 1);
    if (letter != kNone) {
      reach(letter + 1 < option.size() ? p + 1 : p + 2);
    } else {
      reach(p + 1);
      if (short_unknown) reach(p + 2);
    }
  }
  if (reached[n]) ends.push_back(n);
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  return ends;
}

std::optional<std::string> brace_expanded(std::string_view text, const Words& words,
                                          CommandReading& reading) {
  // Only a word with both braces can hold a brace expansion.
  const auto has_braces = [](std::string_view raw) {
    const std::size_t open = raw.find('{');
    return open != kNone && raw.find('}', open + 1) != kNone;
  };
  if (std::none_of(words.begin(), words.end(), has_braces)) return std::nullopt;
  std::size_t word_budget = kBraceWordLimit;
  std::size_t byte_budget = std::max(kBraceByteLimit, 4 * text.size());
  const std::size_t command = skip_prefix(words, 0);
  bool declaration = false;
  if (command < words.size() && kQuoting.find_in(words[command]) == kNone)
    declaration = listed(kDeclarations, words[command]);
  std::string out;
  std::size_t cursor = 0;
  bool changed = false;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string_view raw = words[k];
    if (is_redirection_operator(raw)) {
      ++k;  // the target stays as written: more than one word is an error bash refuses to run
      continue;
    }
    if (raw.front() == '(' || !has_braces(raw) || (k < command && is_assignment(raw)) ||
        (k > command && declaration && is_assignment(raw)))
      continue;
    const std::optional<std::vector<std::string>> made =
        expand_braces(raw, word_budget, byte_budget);
    if (!made) {
      reading.needs_approval = true;
      return std::nullopt;
    }
    if (made->size() == 1 && (*made)[0] == raw) continue;
    const std::size_t at = offset_in(text, raw);
    out.append(text.substr(cursor, at - cursor));
    for (std::size_t m = 0; m < made->size(); ++m) {
      if (m > 0) out += ' ';
      // A word that the list begins with "#" is no comment to bash, which reads it as a word.
      if ((*made)[m].starts_with('#')) out += '\\';
      out += (*made)[m];
    }
    cursor = at + raw.size();
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(cursor));
  return out;
}

}  // namespace velk::policy::detail
