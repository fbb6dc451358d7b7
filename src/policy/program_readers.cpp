#include "policy/program_readers.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "util/utf8.hpp"

namespace velk::policy::detail {

namespace {

// A script with the positional parameters it is given put in place: $0 to $9 and ${N} by the
// words after the script (the first is $0), $@ and $* by the words from $1 on joined by one
// space. Nothing when the script uses none. The values are put in as they are, so the text may
// read as more words than the shell passes on: it is judged beside the script as written, and
// can only add a refusal.
std::optional<std::string> with_positional_parameters(std::string_view script,
                                                      const std::vector<std::string>& params) {
  const auto param = [&](std::size_t index) {
    return index < params.size() ? std::string_view(params[index]) : std::string_view();
  };
  std::string all;
  for (std::size_t k = 1; k < params.size(); ++k) {
    if (k > 1) all += ' ';
    all += params[k];
  }
  std::string out;
  bool used = false;
  bool single = false;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    const char next = i + 1 < script.size() ? script[i + 1] : '\0';
    if (single) {
      if (c == '\'') single = false;
      out += c;
      continue;
    }
    if (c == '\'') {
      single = true;
    } else if (c == '\\' && i + 1 < script.size()) {
      out += c;
      out += next;
      ++i;
      continue;
    } else if (c == '$' && next >= '0' && next <= '9') {
      out += param(static_cast<std::size_t>(next - '0'));
      used = true;
      ++i;
      continue;
    } else if (c == '$' && (next == '@' || next == '*')) {
      out += all;
      used = true;
      ++i;
      continue;
    } else if (c == '$' && next == '{') {
      const std::size_t close = script.find('}', i + 2);
      const std::string_view inside =
          close == kNone ? std::string_view() : script.substr(i + 2, close - i - 2);
      if (!inside.empty() && inside.find_first_not_of("0123456789") == kNone &&
          inside.size() <= 9) {
        out += param(static_cast<std::size_t>(std::stoul(std::string(inside))));
        used = true;
        i = close;
        continue;
      }
      if (inside == "@" || inside == "*") {
        out += all;
        used = true;
        i = close;
        continue;
      }
    }
    out += c;
  }
  if (!used) return std::nullopt;
  return out;
}

}  // namespace

// A shell runs the script given after -c; without -c and without a script file (or with -s) it
// reads its script from standard input: a pipe, a here-string or a here-document, which the
// policy cannot read (a here-string's text is judged too).
void read_shell(const Words& words, std::size_t i, CommandReading& reading,
                std::deque<std::string>& texts) {
  const std::size_t start = i;
  // With -c right after the shell's name, the rest of the line is also read as the script, as
  // the nested-shell pattern reads "bash -c ..." in the written text; redirections between them
  // (bash>/dev/null -c ...) do not change that reading.
  const auto read_rest_of_line = [&] {
    std::size_t first = start;
    while (first < words.size() && is_redirection_operator(words[first])) first += 2;
    if (first + 1 >= words.size() || (words[first] != "-c" && words[first] != "-C")) return;
    const char* begin = words[first + 1].data();
    std::string_view rest(
        begin, static_cast<std::size_t>(words.back().data() + words.back().size() - begin));
    if (rest.size() >= 2 && (rest.front() == '\'' || rest.front() == '"') &&
        rest.back() == rest.front())
      rest = rest.substr(1, rest.size() - 2);
    add_further(reading, rest);
  };
  bool script_flag = false;
  bool stdin_flag = false;
  std::optional<std::string_view> here_string;
  for (std::size_t k = i; k + 1 < words.size(); ++k) {
    if (is_redirection_operator(words[k]) && bare_operator(words[k]) == "<<<") {
      here_string = words[k + 1];
    }
  }
  const OptionRules rules{.letters_with_value = kShellSyntax.letters_with_value,
                          .long_with_value = kShellSyntax.long_with_value,
                          .plus_options = true,
                          .dash_ends = true};
  i = skip_options(
      words, i, rules, reading,
      [&](std::string_view option, std::optional<std::string_view>) {
        if (option == "c") script_flag = true;
        if (option == "s") stdin_flag = true;
        // A startup file of the command's choosing runs before the script.
        if (option == "--rcfile" || option == "--init-file") reading.needs_approval = true;
      },
      kIgnoreRedirection);
  while (i < words.size() && is_redirection_operator(words[i])) i += 2;
  if (script_flag) {
    if (i < words.size()) {
      const std::optional<std::string> looked = look(words[i], reading);
      if (!looked) return;
      const std::string& script = *looked;
      std::vector<std::string> params;
      // Only a script that may name a parameter has its words read.
      for (std::size_t k = script.find('$') == kNone ? words.size() : i + 1; k < words.size();
           ++k) {
        if (is_redirection_operator(words[k])) {
          ++k;
          continue;
        }
        params.push_back(spelled_for_refusals(words[k]));
      }
      if (auto filled = with_positional_parameters(script, params))
        add_further(reading, texts, std::move(*filled));
      add_further(reading, texts, script);
    }
    read_rest_of_line();
    return;
  }
  read_rest_of_line();
  // A script file (a path, /dev/stdin, a <(...) descriptor) or standard input: what runs is not
  // in the text, although a here-string's text is judged too.
  reading.needs_approval = true;
  if (here_string) add_further(reading, texts, spelled_for_refusals(*here_string));
}

// A program that runs the command line of its script option (flock -c, script -c): that line is
// judged; without it, script runs a shell on standard input. Returns whether the option was given.
bool read_script_option(const ScriptOption& program, const Words& words, std::size_t i,
                        CommandReading& reading, std::deque<std::string>& texts) {
  if (program.after_operand) {
    const OptionRules rules{.letters_with_value = program.letters_with_value,
                            .long_with_value = program.long_with_value};
    const std::size_t operand = skip_options(
        words, i, rules, reading, [](std::string_view, std::optional<std::string_view>) {},
        kIgnoreRedirection);
    if (operand + 1 >= words.size()) return false;
    const std::optional<std::string> option = look(words[operand + 1], reading);
    if (option != "-c" && option != "--command") return false;
    if (operand + 2 < words.size()) {
      if (std::optional<std::string> script = look(words[operand + 2], reading))
        add_further(reading, texts, std::move(*script));
    }
    return true;
  }
  bool given = false;
  for (; i < words.size(); ++i) {
    if (is_redirection_operator(words[i])) {
      ++i;
      continue;
    }
    const std::optional<std::string> plain = look(words[i], reading);
    if (!plain) continue;
    const std::string_view option(*plain);
    if (option.size() < 2 || option[0] != '-') continue;
    if (option.starts_with("--")) {
      const std::size_t eq = option.find('=');
      const std::string_view name = option.substr(0, eq);
      std::optional<std::string> value;
      if (eq != kNone) {
        value = std::string(option.substr(eq + 1));
      } else if (listed(program.long_with_value, name) && i + 1 < words.size()) {
        value = look(words[++i], reading);
      }
      if (name == "--command" && value) {
        given = true;
        add_further(reading, texts, std::move(*value));
      }
      continue;
    }
    for (std::size_t k = 1; k < option.size(); ++k) {
      if (program.letters_with_value.find(option[k]) == kNone) continue;
      std::string value;
      if (k + 1 < option.size()) {
        value = std::string(option.substr(k + 1));
      } else if (i + 1 < words.size()) {
        value = look(words[++i], reading).value_or(std::string());
      }
      if (option[k] == 'c') {
        given = true;
        add_further(reading, texts, std::move(value));
      }
      break;
    }
  }
  if (!given && program.stdin_without_script) reading.needs_approval = true;
  return given;
}

// find runs the command after each -exec, -execdir, -ok and -okdir up to its ";" or "{} +".
// Every word of find is read for what it is (a start path, an option, a test, an action): a word
// the shell makes anywhere in it needs approval. The files that -fprint, -fprint0, -fprintf and
// -fls write, and the start paths under which -delete removes files ("." when none is given),
// are judged like the paths of file writes.
void read_find(const Words& words, std::size_t i, CommandReading& reading,
               std::deque<std::string>& texts) {
  const std::size_t n = words.size();
  std::vector<std::string> start_paths;
  bool in_expression = false;
  bool deletes = false;
  while (i < n) {
    if (is_redirection_operator(words[i])) {
      i += 2;
      continue;
    }
    const std::optional<std::string> looked = look(words[i], reading);
    ++i;
    if (!looked) continue;
    const std::string& word = *looked;
    if (!in_expression) {
      // The start paths end at the first word that begins an expression.
      if (word.starts_with('-') || word == "(" || word == "!" || word == ",") {
        in_expression = !(word == "-H" || word == "-L" || word == "-P" || word.starts_with("-D") ||
                          word.starts_with("-O"));
      } else {
        start_paths.push_back(word);
        continue;
      }
    }
    if (word == "-delete") deletes = true;
    if (word == "-fprint" || word == "-fprint0" || word == "-fprintf" || word == "-fls") {
      if (i < n) {
        if (const std::optional<std::string> target = look(words[i], reading))
          reading.written_paths.push_back(*target);
      }
      if (i < n) ++i;
      if (word == "-fprintf" && i < n) ++i;  // its format
      continue;
    }
    if (!listed(kFindRunners, word)) continue;
    const std::size_t begin = i;
    bool after_braces = false;  // whether the word before is {}
    while (i < n) {
      const std::optional<std::string> current = look(words[i], reading);
      if (!current) {
        ++i;
        continue;
      }
      const bool alone = current->size() == 1;
      if (alone && ((*current)[0] == ';' || ((*current)[0] == '+' && after_braces))) break;
      after_braces = *current == "{}";
      ++i;
    }
    if (i > begin) {
      // The command as written, when joining its words gives that text: a piece of the
      // segment, whose words the next reading shares.
      const std::optional<std::string_view> written = written_slice(words, begin, i);
      const bool redirects =
          std::any_of(words.begin() + static_cast<std::ptrdiff_t>(begin),
                      words.begin() + static_cast<std::ptrdiff_t>(i),
                      [](std::string_view w) { return is_redirection_operator(w); });
      if (written && !redirects && util::trim_white_space(*written).size() == written->size()) {
        add_further(reading, *written);
      } else {
        add_further(reading, texts, join_words(words, begin, i, true));
      }
    }
    ++i;  // past the terminator
  }
  if (deletes) {
    if (start_paths.empty()) start_paths.emplace_back(".");
    for (std::string& path : start_paths) reading.written_paths.push_back(std::move(path));
  }
}

void read_xargs(const Words& words, std::size_t i, CommandReading& reading,
                std::deque<std::string>& texts, LineWordsCache& cache) {
  bool replace = false;
  const OptionRules rules{.letters_with_value = kXargs.letters_with_value,
                          .long_with_value = kXargs.long_with_value};
  i = skip_options(
      words, i, rules, reading,
      [&](std::string_view option, std::optional<std::string_view>) {
        if (option == "I" || option == "i" || option == "--replace") replace = true;
      },
      kIgnoreRedirection);
  std::string command = join_words(words, i, words.size(), true);
  if (command.empty()) return;
  if (!replace) command += " {}";
  add_further(reading, texts, std::move(command));
  if (!reading.further.empty() && reading.further.back().data() == texts.back().data()) {
    reading.given_unknown_words.push_back(reading.further.back());
    // A chain of xargs hands each the rest of the line again: its words are those read already.
    const std::optional<std::string_view> written = written_slice(words, i, words.size());
    if (!replace && written) cache.add_appended(texts.back(), *written);
  }
}

// su and runuser run the command of -c (--command, --session-command) through the user's shell;
// without one they start that shell on standard input.
void read_su(const Words& words, std::size_t i, CommandReading& reading,
             std::deque<std::string>& texts) {
  bool command_given = false;
  const auto take = [&](std::string command) {
    command_given = true;
    add_further(reading, texts, std::move(command));
  };
  for (; i < words.size(); ++i) {
    const std::optional<std::string> looked = look(words[i], reading);
    if (!looked) continue;
    const std::string_view option(*looked);
    if (option == "--command" || option == "--session-command") {
      if (i + 1 < words.size()) take(look(words[++i], reading).value_or(std::string()));
    } else if (option.starts_with("--command=") || option.starts_with("--session-command=")) {
      take(std::string(option.substr(option.find('=') + 1)));
    } else if (option.size() > 1 && option[0] == '-' && option[1] != '-') {
      for (std::size_t k = 1; k < option.size(); ++k) {
        if (std::string_view("csgGw").find(option[k]) == kNone) continue;
        std::string value;
        if (k + 1 < option.size()) {
          value = std::string(option.substr(k + 1));
        } else if (i + 1 < words.size()) {
          value = look(words[++i], reading).value_or(std::string());
        }
        if (option[k] == 'c') take(std::move(value));
        break;
      }
    }
  }
  if (!command_given) reading.needs_approval = true;
}

// Groups, compound commands, function definitions and case arms: what follows the grouping word
// is a command of its own. Returns whether the command word was one of them.
bool read_grouping(std::string_view text, const Words& words, const LineWords& line,
                   std::size_t pos, CommandReading& reading) {
  const std::string_view raw = words[pos];
  const std::size_t n = words.size();
  const auto rest_from_word = [&](std::size_t index) {
    if (index < n) add_further(reading, text.substr(offset_in(text, words[index])));
  };
  const auto rest_after = [&](std::size_t byte) {
    if (byte < text.size()) add_further(reading, text.substr(byte));
  };
  const std::size_t raw_at = offset_in(text, raw);
  // A function definition, NAME() or NAME ( ), spaces or not, and then its body: a compound
  // command, glued to the parentheses or not.
  const auto function_body = [&](std::size_t index) {
    if (index >= n) return false;
    const std::string_view name = words[index];
    std::size_t parens = name.find('(');
    // A name with quotes, escapes or expansions defines no function (the shell refuses it): the
    // "(" of s$()udo opens a substitution in a command word.
    if (name.substr(0, parens).find_first_of("$`'\"\\") != kNone) return false;
    std::string_view group;
    std::size_t close = kNone;
    if (parens != kNone && parens > 0) {
      group = name.substr(parens);
      parens += offset_in(text, name);
      close = group_close(group);
    } else if (parens == kNone && index + 1 < n && words[index + 1].front() == '(') {
      group = words[index + 1];
      parens = offset_in(text, group);
      close = line.group_close(group);
    } else {
      return false;
    }
    if (close == kNone || !util::trim_white_space(group.substr(1, close - 1)).empty()) return false;
    rest_after(parens + close + 1);
    return true;
  };
  if (function_body(pos)) return true;
  if (raw.front() == '(') {
    const std::size_t close = line.group_close(raw);
    if (close == kNone) {
      add_further(reading, text.substr(raw_at + 1));  // a group that never closes runs to the end
    } else {
      add_further(reading, raw.substr(1, close - 1));
      rest_after(raw_at + close + 1);
    }
    return true;
  }
  if (raw.size() > 2 && raw.ends_with("()")) {
    rest_from_word(pos + 1);
    return true;
  }
  if (pos + 1 < n && words[pos + 1] == "()") {
    rest_from_word(pos + 2);
    return true;
  }
  if (const std::size_t close = line.first_unmatched_close_in(raw); close != kNone) {
    rest_after(raw_at + close + 1);
    return true;
  }
  if (raw == "case") {
    rest_from_word(pos + 3);
    return true;
  }
  if (raw == "function") {
    if (function_body(pos + 1)) return true;
    const std::size_t body = pos + 2 < n && words[pos + 2] == "()" ? pos + 3 : pos + 2;
    rest_from_word(body);
    return true;
  }
  if (raw == "for" || raw == "select") {
    // The body may follow on the same line in braces: for ((i=0; i<3; i++)) { ...; }.
    for (std::size_t k = pos + 1; k < n; ++k) {
      if (words[k] == "{" || words[k] == "do") {
        rest_from_word(k);
        break;
      }
    }
    return true;
  }
  if (raw == "coproc") {
    // coproc NAME { ...; } or coproc COMMAND: both readings are judged.
    rest_from_word(pos + 1);
    rest_from_word(pos + 2);
    return true;
  }
  if (listed(kBodyKeywords, raw)) {
    rest_from_word(pos + 1);
    return true;
  }
  return false;
}

}  // namespace velk::policy::detail
