#include "policy/command_reading.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "policy/shell_segments.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace velk::policy {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

using Words = std::vector<std::string_view>;

// Whether `word` is one of the space-separated words of `list`.
bool listed(std::string_view list, std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t pos = 0; pos <= list.size();) {
    std::size_t end = list.find(' ', pos);
    if (end == kNone) end = list.size();
    if (list.substr(pos, end - pos) == word) return true;
    pos = end + 1;
  }
  return false;
}

// How a command that runs another command is written: the short and long options that take a
// value (the next word, or attached as in -uroot and --user=root), and how many words after its
// options are not yet the command (timeout's duration, chroot's new root).
struct WrapperSyntax {
  std::string_view name;
  std::string_view letters_with_value;
  std::string_view long_with_value;
  int operands;
};

constexpr std::array kWrappers = {
    WrapperSyntax{"env", "uCS", "--unset --chdir --split-string", 0},
    WrapperSyntax{"sudo", "ugpCDrtTUR",
                  "--user --group --prompt --close-from --chdir --role --type --command-timeout "
                  "--other-user --chroot --host",
                  0},
    WrapperSyntax{"doas", "uC", "", 0},
    WrapperSyntax{"pkexec", "", "--user", 0},
    WrapperSyntax{"timeout", "ks", "--kill-after --signal", 1},
    WrapperSyntax{"nice", "n", "--adjustment", 0},
    WrapperSyntax{"ionice", "cnp", "--class --classdata --pid", 0},
    WrapperSyntax{"nohup", "", "", 0},
    WrapperSyntax{"command", "", "", 0},
    WrapperSyntax{"builtin", "", "", 0},
    WrapperSyntax{"exec", "a", "", 0},
    WrapperSyntax{"time", "fo", "--format --output", 0},
    WrapperSyntax{"stdbuf", "ioe", "--input --output --error", 0},
    WrapperSyntax{"setsid", "", "", 0},
    WrapperSyntax{"chroot", "", "--userspec --groups", 1},
    WrapperSyntax{"unshare", "SGRw", "--setuid --setgid --root --wd", 0},
    WrapperSyntax{"chrt", "TPD", "--sched-runtime --sched-period --sched-deadline", 1},
    WrapperSyntax{"taskset", "", "", 1},
    WrapperSyntax{"busybox", "", "", 0},
    WrapperSyntax{"fakeroot", "lis", "--lib --faked", 0},
    WrapperSyntax{"eatmydata", "", "", 0},
    WrapperSyntax{"nocache", "", "", 0},
    WrapperSyntax{"unbuffer", "", "", 0},
    WrapperSyntax{"watch", "n", "--interval", 0},  // it hands its words to sh -c
};

// xargs runs its command with the arguments it reads appended, or put in place of a replace
// string (-I, -i, --replace).
constexpr WrapperSyntax kXargs{
    "xargs", "adEILnPs",
    "--arg-file --delimiter --max-lines --max-args --max-procs --max-chars --process-slot-var", 0};

constexpr std::string_view kShells =
    "bash sh zsh dash ksh mksh ash yash posh ksh93 lksh oksh pdksh rbash csh tcsh fish";
constexpr WrapperSyntax kShellSyntax{"sh", "oO", "--rcfile --init-file", 0};

constexpr std::string_view kFindRunners = "-exec -execdir -ok -okdir";

// Words after which a command begins: groups and the parts of compound commands.
constexpr std::string_view kBodyKeywords =
    "{ } if then elif else fi while until do done esac coproc";

const WrapperSyntax* find_wrapper(std::string_view name) {
  const auto it = std::find_if(kWrappers.begin(), kWrappers.end(),
                               [&](const WrapperSyntax& w) { return w.name == name; });
  return it == kWrappers.end() ? nullptr : &*it;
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

// The words from `from` to `to` joined by one space (words written together, such as a
// redirection operator and its target, stay together); redirections (operator and target) left
// out when asked.
std::string join_words(const Words& words, std::size_t from, std::size_t to,
                       bool drop_redirections = false) {
  std::string joined;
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
  if (!text.empty()) reading.further.push_back(text);
}

void add_further(CommandReading& reading, std::deque<std::string>& texts, std::string text) {
  if (util::trim_white_space(text).empty()) return;
  texts.push_back(std::move(text));
  reading.further.push_back(texts.back());
}

struct OptionRules {
  std::string_view letters_with_value;
  std::string_view long_with_value;
  bool plus_options = false;  // +o and the like (shells)
  bool dash_ends = false;     // a lone "-" ends the options instead of being one (shells)
};

// Steps over the options that begin at words[i]: words that begin with "-" up to the first other
// word, "--" ending them (and skipped). A letter that takes a value takes the rest of its word or
// else the next word. on_option(option, value) is called for each option (a letter, or a long
// option's name), on_redirection(operator, target) for each redirection among them. Returns the
// index of the first word after the options.
template <typename OnOption, typename OnRedirection>
std::size_t skip_options(const Words& words, std::size_t i, const OptionRules& rules,
                         OnOption on_option, OnRedirection on_redirection) {
  const std::size_t n = words.size();
  while (i < n) {
    if (is_redirection_operator(words[i])) {
      on_redirection(words[i], i + 1 < n ? words[i + 1] : std::string_view());
      i += 2;
      continue;
    }
    const std::string word = unquote_word(words[i]).text;
    if (word == "--") return i + 1;
    if (word == "-") {
      if (rules.dash_ends) return i + 1;
      ++i;
      continue;
    }
    if (word.size() < 2 || !(word[0] == '-' || (rules.plus_options && word[0] == '+'))) return i;
    const std::string_view option(word);
    if (option.starts_with("--")) {
      const std::size_t eq = option.find('=');
      const std::string_view name = option.substr(0, eq);
      if (eq != kNone) {
        on_option(name, std::optional<std::string_view>(option.substr(eq + 1)));
        i += 1;
      } else if (listed(rules.long_with_value, name) && i + 1 < n) {
        const std::string value = unquote_word(words[i + 1]).text;
        on_option(name, std::optional<std::string_view>(value));
        i += 2;
      } else {
        on_option(name, std::optional<std::string_view>());
        i += 1;
      }
      continue;
    }
    std::size_t next = i + 1;
    for (std::size_t k = 1; k < option.size(); ++k) {
      const std::string_view letter = option.substr(k, 1);
      if (rules.letters_with_value.find(option[k]) == kNone) {
        on_option(letter, std::optional<std::string_view>());
        continue;
      }
      if (k + 1 < option.size()) {
        on_option(letter, std::optional<std::string_view>(option.substr(k + 1)));
      } else if (next < n) {
        const std::string value = unquote_word(words[next]).text;
        on_option(letter, std::optional<std::string_view>(value));
        ++next;
      } else {
        on_option(letter, std::optional<std::string_view>());
      }
      break;
    }
    i = next;
  }
  return i;
}

const auto kIgnoreRedirection = [](std::string_view, std::string_view) {};

std::string_view bare_operator(std::string_view op) {
  return op.substr(std::min(op.size(), op.find_first_not_of("0123456789")));
}

// A shell runs the script given after -c; without -c and without a script file (or with -s) it
// reads its script from standard input: a pipe, a here-string or a here-document, which the
// policy cannot read (a here-string's text is judged too).
void read_shell(const Words& words, std::size_t i, CommandReading& reading,
                std::deque<std::string>& texts) {
  bool script_flag = false;
  bool stdin_flag = false;
  std::optional<std::string_view> here_string;
  for (std::size_t k = i; k + 1 < words.size(); ++k) {
    if (is_redirection_operator(words[k]) && bare_operator(words[k]) == "<<<") {
      here_string = words[k + 1];
    }
  }
  const OptionRules rules{kShellSyntax.letters_with_value, kShellSyntax.long_with_value, true,
                          true};
  i = skip_options(
      words, i, rules,
      [&](std::string_view option, std::optional<std::string_view>) {
        if (option == "c") script_flag = true;
        if (option == "s") stdin_flag = true;
      },
      kIgnoreRedirection);
  while (i < words.size() && is_redirection_operator(words[i])) i += 2;
  if (script_flag) {
    if (i < words.size()) add_further(reading, texts, unquote_word(words[i]).text);
    return;
  }
  if (i >= words.size() || stdin_flag) {
    reading.needs_approval = true;
    if (here_string) add_further(reading, texts, unquote_word(*here_string).text);
  }
}

// find runs the command after each -exec, -execdir, -ok and -okdir up to its ";" or "{} +".
void read_find(const Words& words, std::size_t i, CommandReading& reading,
               std::deque<std::string>& texts) {
  const std::size_t n = words.size();
  while (i < n) {
    const std::string word = unquote_word(words[i]).text;
    ++i;
    if (!listed(kFindRunners, word)) continue;
    const std::size_t begin = i;
    bool after_braces = false;  // whether the word before is {}
    while (i < n) {
      const std::string current = unquote_word(words[i]).text;
      const bool alone = current.size() == 1;
      if (alone && (current[0] == ';' || (current[0] == '+' && after_braces))) break;
      after_braces = current.size() == 2 && current[0] == '{' && current[1] == '}';
      ++i;
    }
    if (i > begin) add_further(reading, texts, join_words(words, begin, i, true));
    ++i;  // past the terminator
  }
}

void read_xargs(const Words& words, std::size_t i, CommandReading& reading,
                std::deque<std::string>& texts) {
  bool replace = false;
  const OptionRules rules{kXargs.letters_with_value, kXargs.long_with_value};
  i = skip_options(
      words, i, rules,
      [&](std::string_view option, std::optional<std::string_view>) {
        if (option == "I" || option == "i" || option == "--replace") replace = true;
      },
      kIgnoreRedirection);
  std::string command = join_words(words, i, words.size(), true);
  if (command.empty()) return;
  if (!replace) command += " {}";
  add_further(reading, texts, std::move(command));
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
    const std::string word = unquote_word(words[i]).text;
    const std::string_view option(word);
    if (option == "--command" || option == "--session-command") {
      if (i + 1 < words.size()) take(unquote_word(words[++i]).text);
    } else if (option.starts_with("--command=") || option.starts_with("--session-command=")) {
      take(std::string(option.substr(option.find('=') + 1)));
    } else if (option.size() > 1 && option[0] == '-' && option[1] != '-') {
      for (std::size_t k = 1; k < option.size(); ++k) {
        if (std::string_view("csgGw").find(option[k]) == kNone) continue;
        std::string value;
        if (k + 1 < option.size()) {
          value = std::string(option.substr(k + 1));
        } else if (i + 1 < words.size()) {
          value = unquote_word(words[++i]).text;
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
bool read_grouping(std::string_view text, const Words& words, std::size_t pos,
                   CommandReading& reading) {
  const std::string_view raw = words[pos];
  const std::size_t n = words.size();
  const auto rest_from_word = [&](std::size_t index) {
    if (index < n) add_further(reading, text.substr(offset_in(text, words[index])));
  };
  const auto rest_after = [&](std::size_t byte) {
    if (byte < text.size()) add_further(reading, text.substr(byte));
  };
  const std::size_t raw_at = offset_in(text, raw);
  if (raw.front() == '(') {
    const std::size_t close = group_close(raw);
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
  if (const std::size_t close = first_unmatched_close(raw); close != kNone) {
    rest_after(raw_at + close + 1);
    return true;
  }
  if (raw == "case") {
    rest_from_word(pos + 3);
    return true;
  }
  if (raw == "function") {
    const std::size_t body = pos + 2 < n && words[pos + 2] == "()" ? pos + 3 : pos + 2;
    rest_from_word(body);
    return true;
  }
  if (raw == "for" || raw == "select") return true;
  if (listed(kBodyKeywords, raw)) {
    rest_from_word(pos + 1);
    return true;
  }
  return false;
}

}  // namespace

bool is_shell_name(std::string_view name) {
  return listed(kShells, name);
}

CommandReading read_command(std::string_view segment, std::deque<std::string>& texts) {
  CommandReading reading;
  const auto add_view = [&](std::string view) {
    if (view.empty() || view == segment) return;
    if (std::find(reading.views.begin(), reading.views.end(), view) != reading.views.end()) return;
    reading.views.push_back(std::move(view));
  };
  std::string_view text = segment;
  for (int stage = 0;; ++stage) {
    const Words words = command_line_words(text);
    if (stage == 0) add_view(join_words(words, 0, words.size()));
    const std::size_t pos = skip_prefix(words, 0);
    if (pos >= words.size()) break;
    const std::string_view raw = words[pos];
    const UnquotedWord command = unquote_word(raw);
    const std::string name =
        command.expands ? std::string(raw) : std::string(base_name(command.text));
    add_view(join_words(words, pos, words.size()));
    std::string spelled = name;
    if (pos + 1 < words.size()) {
      if (words[pos + 1].data() != raw.data() + raw.size()) spelled += ' ';
      spelled += join_words(words, pos + 1, words.size());
    }
    add_view(std::move(spelled));

    const std::string lower = util::to_lower_ascii(name);
    if (lower == "eval" || lower == "source" || lower == ".") reading.needs_approval = true;
    if (read_grouping(text, words, pos, reading)) break;
    // A command word that an expansion, a file-name pattern or a brace list produces cannot be
    // read here ("[" and "[[" are the test commands).
    if (command.expands || (command.pattern && raw != "[" && raw != "[["))
      reading.needs_approval = true;
    if (is_shell_name(lower)) {
      read_shell(words, pos + 1, reading, texts);
      break;
    }
    if (lower == "find") {
      read_find(words, pos + 1, reading, texts);
      break;
    }
    if (lower == kXargs.name) {
      read_xargs(words, pos + 1, reading, texts);
      break;
    }
    if (lower == "su" || lower == "runuser") {
      read_su(words, pos + 1, reading, texts);
      break;
    }
    const WrapperSyntax* wrapper = find_wrapper(lower);
    if (wrapper == nullptr) break;
    if (stage + 1 >= kWrapperLimit) {
      reading.too_deep = true;
      break;
    }
    std::optional<std::string> split_string;  // env -S: a command line given as one word
    bool starts_shell = false;                // sudo -s, sudo -i: a shell when no command follows
    const OptionRules rules{wrapper->letters_with_value, wrapper->long_with_value};
    std::size_t next = skip_options(
        words, pos + 1, rules,
        [&](std::string_view option, std::optional<std::string_view> value) {
          if (wrapper->name == "env" && (option == "S" || option == "--split-string") && value)
            split_string = std::string(*value);
          if (wrapper->name == "sudo" &&
              (option == "s" || option == "i" || option == "--shell" || option == "--login"))
            starts_shell = true;
        },
        kIgnoreRedirection);
    for (int k = 0; k < wrapper->operands && next < words.size(); ++k) ++next;
    if (starts_shell && next >= words.size()) reading.needs_approval = true;
    const std::string_view rest =
        next < words.size() ? text.substr(offset_in(text, words[next])) : std::string_view();
    if (split_string) {
      texts.push_back(*split_string + (rest.empty() ? "" : " ") + std::string(rest));
      text = texts.back();
    } else if (rest.empty()) {
      break;
    } else {
      text = rest;
    }
  }
  return reading;
}

}  // namespace velk::policy
