#include "policy/command_reading.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <unordered_set>

#include "policy/byte_set.hpp"
#include "policy/shell_segments.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace velk::policy {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// The bytes of quotes, escapes and expansions: a word without them is passed on as written.
constexpr ByteSet kQuoting{"'\"\\$`"};
// The bytes that may begin an expansion, a pattern, a subscript or a brace list, and the same
// with the brace that closes a list.
constexpr ByteSet kExpanding{"[\\$`*?{"};
constexpr ByteSet kExpandingOrClose{"[\\$`*?}"};

// The bytes of names, quotes and escapes, which arithmetic reads for more than numbers.
constexpr ByteSet kNameOrQuote{"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_'\"\\`"};

// The words of a text (command_line_words), or those from one of them on.
using Words = std::span<const std::string_view>;

// unquote_word(raw).text; a word without quotes, escapes and expansions is that text as written.
std::string unquoted_text(std::string_view raw) {
  if (kQuoting.find_in(raw) == kNone) return std::string(raw);
  return unquote_word(raw).text;
}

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
//
// A long option its table does not name may still take the next word: the command is then read
// from there too. Where the program's short options differ between its subcommands
// (`short_options_unknown`), a letter not named as taking a value may take one as well.
struct WrapperSyntax {
  std::string_view name;
  std::string_view letters_with_value;
  std::string_view long_with_value;
  int operands;
  bool short_options_unknown = false;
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
    WrapperSyntax{"unshare", "SGRw",
                  "--setuid --setgid --root --wd --propagation --setgroups --monotonic --boottime "
                  "--map-user --map-group --map-users --map-groups",
                  0},
    WrapperSyntax{"chrt", "TPD", "--sched-runtime --sched-period --sched-deadline", 1},
    WrapperSyntax{"taskset", "", "", 1},
    WrapperSyntax{"busybox", "", "", 0},
    WrapperSyntax{"fakeroot", "lis", "--lib --faked", 0},
    WrapperSyntax{"eatmydata", "", "", 0},
    WrapperSyntax{"nocache", "", "", 0},
    WrapperSyntax{"unbuffer", "", "", 0},
    WrapperSyntax{"watch", "nq", "--interval --equexit", 0},  // it hands its words to sh -c
    WrapperSyntax{"flock", "wE", "--timeout --wait --conflict-exit-code", 1},
    WrapperSyntax{"setarch", "", "--uname-2.6", 1},
    WrapperSyntax{"linux32", "", "", 0},
    WrapperSyntax{"linux64", "", "", 0},
    WrapperSyntax{"i386", "", "", 0},
    WrapperSyntax{"x86_64", "", "", 0},
    WrapperSyntax{"valgrind", "", "", 0},  // its own options are all --name=value
    WrapperSyntax{"dbus-run-session", "", "--config-file --dbus-daemon", 0},
    WrapperSyntax{"nsenter", "tSGe", "--target --setuid --setgid --env", 0},
    WrapperSyntax{"strace", "abeEIoOpPsSuUX",
                  "--attach --env --output --user --trace --signal --string-limit --trace-path "
                  "--columns --summary-sort-by --overhead --interruptible --inject --fault "
                  "--status --const-print-style --output-separately",
                  0},
    WrapperSyntax{"ltrace", "aeEfFlnoPpsuxXAD", "--output --library", 0},
    WrapperSyntax{"prlimit", "p", "--pid", 0},
    WrapperSyntax{"numactl", "CiNmpP",
                  "--physcpubind --interleave --cpunodebind --membind --preferred", 0},
    WrapperSyntax{"setpriv", "",
                  "--ruid --euid --rgid --egid --reuid --regid --groups --inh-caps --ambient-caps "
                  "--bounding-set --securebits --pdeathsig --selinux-label --apparmor-profile "
                  "--landlock-access --landlock-rule",
                  0},
    WrapperSyntax{"runcon", "urtl", "--user --role --type --range", 0},
    WrapperSyntax{"chronic", "", "", 0},
    WrapperSyntax{"ifne", "", "", 0},
    WrapperSyntax{"logsave", "", "", 1},
    WrapperSyntax{"catchsegv", "", "", 0},
    WrapperSyntax{"torsocks", "uapP", "--user --pass --address --port", 0},
    WrapperSyntax{"proxychains", "f", "", 0},
    WrapperSyntax{"proxychains4", "f", "", 0},
    WrapperSyntax{"xvfb-run", "nslfe", "--server-num --server-args --auth-file --error-file", 0},
    WrapperSyntax{"firejail", "", "", 0},
    WrapperSyntax{"systemd-run", "upEM", "--unit --property --setenv --machine --uid --gid", 0},
    WrapperSyntax{"cgexec", "g", "", 0},
    WrapperSyntax{"sg", "", "", 1},
    WrapperSyntax{"caffeinate", "t", "", 0},
    WrapperSyntax{"cpulimit", "lp", "--limit --pid", 0},
    WrapperSyntax{"trickle", "udwtlLn", "", 0},
    WrapperSyntax{"ssh-agent", "aEPt", "", 0},
    WrapperSyntax{"sshpass", "pfde", "", 0},
    WrapperSyntax{"gosu", "", "", 1},
    WrapperSyntax{"su-exec", "", "", 1},
    WrapperSyntax{"setuidgid", "", "", 1},
    WrapperSyntax{"faketime", "f", "", 1},
    WrapperSyntax{"dbus-launch", "", "--config-file", 0},
    WrapperSyntax{"systemd-inhibit", "", "--what --who --why --mode", 0},
    WrapperSyntax{"aa-exec", "pn", "--profile --namespace", 0},
    WrapperSyntax{"choom", "np", "--adjust --pid", 0},
    // perf stat, record, trace ...: the subcommand, then options that differ between them.
    WrapperSyntax{"perf", "eopt", "--event --output --pid --tid", 1, true},
    // The dynamic loader runs the program named after its options.
    WrapperSyntax{"ld.so", "",
                  "--library-path --inhibit-rpath --audit --preload --argv0 --glibc-hwcaps-prefix "
                  "--glibc-hwcaps-mask",
                  0},
};

// A loader's file name: ld-linux-x86-64.so.2, ld-linux.so.2, ld64.so.2, ld.so, ld-musl-*.so.1.
bool is_dynamic_loader(std::string_view name) {
  return (name.starts_with("ld-") || name.starts_with("ld.") || name.starts_with("ld64.")) &&
         name.find(".so") != std::string_view::npos;
}

// Programs that run a command line given as the value of an option (flock -c, script -c, sg -c),
// through a shell; their other words are read as usual.
struct ScriptOption {
  std::string_view name;
  std::string_view letters_with_value;  // the script's letter included
  std::string_view long_with_value;
  bool stdin_without_script;  // without the option it runs a shell on standard input
  // Its options end at its first operand (flock's file, sg's group), and only the word right
  // after that operand may be the script option; otherwise the option may stand anywhere.
  bool after_operand;
};

constexpr std::array kScriptOptions = {
    ScriptOption{.name = "flock",
                 .letters_with_value = "wE",
                 .long_with_value = "--timeout --wait --conflict-exit-code",
                 .stdin_without_script = false,
                 .after_operand = true},
    ScriptOption{.name = "script",
                 .letters_with_value = "cEIOBTm",
                 .long_with_value = "--command --echo --log-in --log-out --log-io --log-timing "
                                    "--logging-format --output-limit",
                 .stdin_without_script = true,
                 .after_operand = false},
    ScriptOption{.name = "sg",
                 .letters_with_value = "",
                 .long_with_value = "",
                 .stdin_without_script = false,
                 .after_operand = true},
};

// Commands that hand text to the shell to be run later or elsewhere (traps, prompts, completions,
// callbacks, history), give a name to another program (alias, hash -p, enable), or evaluate text
// as arithmetic (let): what runs is not what the text shows.
constexpr std::string_view kRunsTextLater =
    "eval source . trap fc bind complete compgen alias enable let";

// Programs that keep a command to run it later, elsewhere or in a session of their own (terminal
// multiplexers, job schedulers, sandboxes with options of several words, parallel runners): what
// they run is not read here.
constexpr std::string_view kRunsCommandApart =
    "tmux screen at batch crontab bwrap parallel dtach abduco byobu";

// Variables the shell or the programs it starts read as code, or as where to find programs.
// HOME chooses the startup files of login and interactive shells (and the configuration files
// of git and others), BASH_CMDS and BASH_ALIASES are the shell's tables of programs and aliases;
// TEXTDOMAIN, TEXTDOMAINDIR and the locale (LANG, LANGUAGE, every LC_ variable) choose the message
// catalog whose translation of a $"..." quote the shell reads again as code; every LD_ variable
// and BASH_FUNC_ name counts too.
constexpr std::string_view kCodeVariables =
    "BASH_ENV ENV PS0 PS1 PS2 PS3 PS4 PROMPT_COMMAND SHELLOPTS BASHOPTS PATH BASH_LOADABLES_PATH "
    "EXECIGNORE BASH_CMDS BASH_ALIASES HOME ZDOTDIR XDG_CONFIG_HOME INPUTRC FPATH GCONV_PATH "
    "GIT_DIR GIT_CONFIG_GLOBAL GIT_CONFIG_SYSTEM GIT_CONFIG_PARAMETERS GIT_CONFIG_COUNT "
    "GIT_EXEC_PATH GIT_SSH GIT_SSH_COMMAND GIT_PAGER GIT_EDITOR GIT_EXTERNAL_DIFF GIT_ASKPASS "
    "PAGER MANPAGER EDITOR VISUAL LESSOPEN LESSCLOSE SSH_ASKPASS SUDO_ASKPASS PERL5OPT PERL5LIB "
    "PYTHONSTARTUP PYTHONPATH PYTHONHOME NODE_OPTIONS RUBYOPT TEXTDOMAIN TEXTDOMAINDIR LANGUAGE "
    "LANG";

// Builtins whose arguments are assignments.
constexpr std::string_view kDeclarations = "declare typeset local export readonly";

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
constexpr std::string_view kBodyKeywords = "{ } if then elif else fi while until do done esac";

const WrapperSyntax* find_wrapper(std::string_view name) {
  if (is_dynamic_loader(name)) name = "ld.so";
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

// Whether an assignment (NAME=, NAME+=, NAME[...]=, as the shell passes it on) sets a variable
// that is read as code.
bool assigns_code_variable(std::string_view assignment) {
  const std::size_t end = assignment.find_first_of("[+=");
  const std::string_view name = assignment.substr(0, end);
  return name.starts_with("BASH_FUNC_") || name.starts_with("LD_") || name.starts_with("LC_") ||
         listed(kCodeVariables, name);
}

// Whether the text reaches arithmetic ($((...)), $[...], ((...)), [[ ... -eq ... ]]) with a name,
// a quote or an escape in it. The shell reads a name's value as an expression in its own right,
// and a quoted array subscript is expanded once more, substitutions included: neither is text
// this reading can judge. Arithmetic of plain numbers is left alone.
bool arithmetic_with_names(std::string_view text) {
  // The first "$((", "$[" or "((", found in one pass.
  std::size_t start = kNone;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const char c = text[i];
    const char next = text[i + 1];
    if ((c == '$' && next == '[') || (c == '(' && next == '(') ||
        (c == '$' && next == '(' && i + 2 < text.size() && text[i + 2] == '(')) {
      start = i;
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
bool quoted_subscript_code(const UnquotedWord& word) {
  if (word.expands) return false;  // a substitution that runs now is judged as one
  const std::size_t bracket = word.text.find('[');
  if (bracket == kNone) return false;
  return word.text.find("$(", bracket) != kNone || word.text.find('`', bracket) != kNone;
}

// Whether a word from words[from] on is a short option word holding the letter.
bool has_option_letter(const Words& words, std::size_t from, char letter) {
  for (std::size_t k = from; k < words.size(); ++k) {
    const UnquotedWord plain = unquote_word(words[k]);
    const std::string_view word(plain.text);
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

// Every redirection of the segment, on every descriptor and with every operator. The files that
// they write are kept, as the shell opens them, to be judged like the paths of file writes. What
// this reading does not understand needs approval: a target that an expansion, a pattern or a
// tilde makes, a network socket or another process's descriptor to read or write, a descriptor
// opened for reading and writing at once (<>), and a named descriptor ({NAME}>), whose number
// the command then uses through an expansion.
void read_redirections(const Words& words, CommandReading& reading) {
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (!is_redirection_operator(words[k])) continue;
    const std::string_view op = words[k];
    const std::string_view bare = bare_operator(op);
    if (op.starts_with('{') || bare == "<>") reading.needs_approval = true;
    if (k + 1 >= words.size()) continue;
    const std::string_view raw = words[++k];
    // A here-document's word is its delimiter and a here-string's the text it feeds: neither
    // names a file (what they feed a shell is judged where the shell is read).
    if (bare.starts_with("<<")) continue;
    const UnquotedWord target = unquote_word(raw);
    if (op.ends_with('&') && target.text.find_first_not_of("0123456789-") == kNone) continue;
    if (target.expands || target.pattern || raw.starts_with('~') ||
        names_socket_or_process(target.text)) {
      reading.needs_approval = true;
      continue;
    }
    if (writes_target(op)) reading.written_paths.push_back(target.text);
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

std::string join_words(const Words& words, std::size_t from, std::size_t to,
                       bool drop_redirections = false) {
  std::string joined;
  to = std::min(to, words.size());
  if (from >= to) return joined;
  if (!drop_redirections) {
    // Words written with one space between them (or none) are joined as they stand.
    bool as_written = true;
    for (std::size_t i = from + 1; i < to && as_written; ++i) {
      const char* previous_end = words[i - 1].data() + words[i - 1].size();
      as_written = words[i].data() == previous_end ||
                   (words[i].data() == previous_end + 1 && *previous_end == ' ');
    }
    if (as_written)
      return std::string(words[from].data(),
                         static_cast<std::size_t>(words[to - 1].data() + words[to - 1].size() -
                                                  words[from].data()));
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
std::string argument_words(const Words& words, std::size_t from, std::string_view command) {
  std::string joined;
  joined.reserve(command.size() + joined_size(words, from + 1, words.size()));
  joined.append(command);
  for (std::size_t i = from + 1; i < words.size(); ++i) {
    if (is_redirection_operator(words[i])) {
      ++i;
      continue;
    }
    joined += ' ';
    joined += unquoted_text(words[i]);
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
    const std::string word = unquoted_text(words[i]);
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
        const std::string value = unquoted_text(words[i + 1]);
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
        const std::string value = unquoted_text(words[next]);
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
      words, i, rules,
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
      const std::string script = unquoted_text(words[i]);
      std::vector<std::string> params;
      // Only a script that may name a parameter has its words read.
      for (std::size_t k = script.find('$') == kNone ? words.size() : i + 1; k < words.size();
           ++k) {
        if (is_redirection_operator(words[k])) {
          ++k;
          continue;
        }
        params.push_back(unquoted_text(words[k]));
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
  if (here_string) add_further(reading, texts, unquoted_text(*here_string));
}

// A program that runs the command line of its script option (flock -c, script -c): that line is
// judged; without it, script runs a shell on standard input. Returns whether the option was given.
bool read_script_option(const ScriptOption& program, const Words& words, std::size_t i,
                        CommandReading& reading, std::deque<std::string>& texts) {
  if (program.after_operand) {
    const OptionRules rules{.letters_with_value = program.letters_with_value,
                            .long_with_value = program.long_with_value};
    const std::size_t operand = skip_options(
        words, i, rules, [](std::string_view, std::optional<std::string_view>) {},
        kIgnoreRedirection);
    if (operand + 1 >= words.size()) return false;
    const UnquotedWord option = unquote_word(words[operand + 1]);
    if (option.text != "-c" && option.text != "--command") return false;
    if (operand + 2 < words.size()) add_further(reading, texts, unquoted_text(words[operand + 2]));
    return true;
  }
  bool given = false;
  for (; i < words.size(); ++i) {
    if (is_redirection_operator(words[i])) {
      ++i;
      continue;
    }
    const UnquotedWord plain = unquote_word(words[i]);
    const std::string_view option(plain.text);
    if (option.size() < 2 || option[0] != '-') continue;
    if (option.starts_with("--")) {
      const std::size_t eq = option.find('=');
      const std::string_view name = option.substr(0, eq);
      std::optional<std::string> value;
      if (eq != kNone) {
        value = std::string(option.substr(eq + 1));
      } else if (listed(program.long_with_value, name) && i + 1 < words.size()) {
        value = unquoted_text(words[++i]);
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
        value = unquoted_text(words[++i]);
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
void read_find(const Words& words, std::size_t i, CommandReading& reading,
               std::deque<std::string>& texts) {
  const std::size_t n = words.size();
  while (i < n) {
    const std::string word = unquoted_text(words[i]);
    ++i;
    if (!listed(kFindRunners, word)) continue;
    const std::size_t begin = i;
    bool after_braces = false;  // whether the word before is {}
    while (i < n) {
      const std::string current = unquoted_text(words[i]);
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
  const OptionRules rules{.letters_with_value = kXargs.letters_with_value,
                          .long_with_value = kXargs.long_with_value};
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
  if (!reading.further.empty() && reading.further.back().data() == texts.back().data())
    reading.given_unknown_words.push_back(reading.further.back());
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
    const std::string word = unquoted_text(words[i]);
    const std::string_view option(word);
    if (option == "--command" || option == "--session-command") {
      if (i + 1 < words.size()) take(unquoted_text(words[++i]));
    } else if (option.starts_with("--command=") || option.starts_with("--session-command=")) {
      take(std::string(option.substr(option.find('=') + 1)));
    } else if (option.size() > 1 && option[0] == '-' && option[1] != '-') {
      for (std::size_t k = 1; k < option.size(); ++k) {
        if (std::string_view("csgGw").find(option[k]) == kNone) continue;
        std::string value;
        if (k + 1 < option.size()) {
          value = std::string(option.substr(k + 1));
        } else if (i + 1 < words.size()) {
          value = unquoted_text(words[++i]);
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

// Where the options of a wrapper that begin at words[i] may end: where skip_options ends them,
// and where they end when a long option the table does not name (or, for a program whose short
// options are not known, an option letter) takes the next word as its value. In order, without
// repeats; linear in the words.
std::vector<std::size_t> possible_option_ends(const Words& words, std::size_t i,
                                              const OptionRules& rules, bool short_unknown) {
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
    const std::string word = unquoted_text(words[p]);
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

// Readings of one segment begun where a wrapper's option may have taken the next word; beyond
// this many the segment needs approval.
constexpr std::size_t kAlternativeLimit = 16;

// Gdb commands given on its command line (gdb runs them, "shell" and "run" included).
constexpr std::string_view kGdbCommandOptions =
    "ex eval-command x command iex init-eval-command ix init-command";

// Reads one segment: each spelling of each command it starts, stage by stage through wrappers and
// launchers, and what each command is judged on.
class CommandReader {
 public:
  CommandReader(std::string_view segment, std::deque<std::string>& texts, LineWordsCache& cache)
      : segment_(segment), texts_(texts), cache_(cache) {}

  CommandReading read() {
    // A ")" that closes nothing ends a case pattern: what follows it is a command.
    std::size_t first = 0;
    if (const char* close = words_of(segment_, first).first_unmatched_close_from(segment_.data()))
      add_further(reading_, segment_.substr(offset_in(segment_, {close, 1}) + 1));
    if (arithmetic_with_names(segment_)) reading_.needs_approval = true;
    read_from(segment_, 0);
    for (std::size_t k = 0; k < alternatives_.size(); ++k)
      read_from(alternatives_[k].text, alternatives_[k].stage);
    return std::move(reading_);
  }

 private:
  struct Alternative {
    std::string_view text;
    int stage;
  };

  const LineWords& words_of(std::string_view text, std::size_t& first) {
    return cache_.words_of(text, first);
  }

  void add_one_view(std::string view) {
    if (view.empty() || view == segment_ || reading_.too_deep) return;
    // Each wrapper stage spells the rest of a long segment out again: past this much the
    // segment is not judged on what it shows.
    view_bytes_ += view.size();
    if (view_bytes_ > kViewBytesPerByte * segment_.size() + kViewBytesFloor) {
      reading_.too_deep = true;
      return;
    }
    if (std::find(reading_.views.begin(), reading_.views.end(), view) != reading_.views.end())
      return;
    reading_.views.push_back(std::move(view));
  }

  // The text after the first line of the text being read: a line break does not end a segment,
  // and the segment as written is judged with its later lines, so each spelling of the first line
  // is judged both alone and with them (a wrapper runs only the first line, the segment all).
  void add_view(std::string view) {
    if (!later_lines_.empty()) add_one_view(view + std::string(later_lines_));
    add_one_view(std::move(view));
  }

  void add_alternative(std::string_view text, int stage) {
    if (!alternative_starts_.insert(text.data()).second) return;
    if (alternatives_.size() >= kAlternativeLimit) {
      reading_.needs_approval = true;
      return;
    }
    alternatives_.push_back({text, stage});
  }

  // What the shell reads in the segment as written, before any command word: its redirections,
  // and words it expands beyond what this reading follows.
  void read_written_words(const Words& words) {
    read_redirections(words, reading_);
    for (std::string_view raw : words) {
      // Only a word with one of these characters, or with both braces, can hold an expansion, a
      // pattern, a brace list or a subscript.
      const std::size_t special = kExpanding.find_in(raw);
      if (special == kNone) continue;
      if (raw[special] == '{' && kExpandingOrClose.find_in(raw, special) == kNone) continue;
      const UnquotedWord word = unquote_word(raw);
      if (quoted_subscript_code(word)) reading_.needs_approval = true;
      // Brace sequences ({1..N}) and brace lists side by side multiply into more words than
      // the text shows (echo {1..1000000000} fills memory before anything runs).
      if (word.brace_sequence || word.brace_lists > 1) reading_.needs_approval = true;
      if (word.expands || word.pattern) reading_.unknown_words = true;
      // $"..." is looked up in a message catalog, whose translation is read again as code.
      if (word.translated) reading_.needs_approval = true;
    }
  }

  // The views of the command that begins at words[pos]: the rest joined after each spelling of
  // the command word, as written and without redirections, with the redirections last, with the
  // arguments unquoted, and with the rest exactly as written.
  void add_command_views(std::string_view text, const Words& words, std::size_t pos,
                         const std::vector<std::string_view>& spellings) {
    const std::string_view raw = words[pos];
    bool redirects = false;
    bool quoted = false;
    for (std::size_t k = pos + 1; k < words.size(); ++k) {
      if (is_redirection_operator(words[k])) {
        redirects = true;
        ++k;
      } else if (!quoted && kQuoting.find_in(words[k]) != kNone) {
        quoted = true;  // quotes, escapes or substitutions that unquoting may change
      }
    }
    // The rest joined after the spelling (as written, then without its redirections:
    // touch>/dev/null M runs touch M). What follows the command word is the same for every
    // spelling, and without a redirection dropping them changes nothing: each is joined once.
    std::string written;
    std::string written_after;
    for (const bool drop : {false, true}) {
      std::string joined =
          drop && !redirects ? written : join_words(words, pos, words.size(), drop);
      std::string after;
      if (spellings.size() > 1 && pos + 1 < words.size())
        after = drop && !redirects ? written_after : join_words(words, pos + 1, words.size(), drop);
      if (!drop) {
        written = joined;
        written_after = after;
      }
      add_view(std::move(joined));
      for (std::size_t s = 1; s < spellings.size(); ++s) {
        std::string spelled(spellings[s]);
        if (pos + 1 < words.size()) {
          if (drop || words[pos + 1].data() != raw.data() + raw.size()) {
            if (!after.empty()) spelled += ' ';
          }
          spelled += after;
        }
        add_view(std::move(spelled));
      }
    }
    // With the redirections last, as the program receives its arguments, and the rest as written
    // apart from the command word (a redirection glued to it ends it: rm>x -rf is rm >x -rf);
    // then the rest exactly as written, its spacing too, after a spelling of the word, so that a
    // quote in the word never changes how the refusals read the words after it. Each only where
    // it differs from the views above; the words after the command word are read once.
    const bool glued = pos + 1 < words.size() && words[pos + 1].data() == raw.data() + raw.size();
    const std::string_view after_word =
        util::trim_white_space_start(text.substr(offset_in(text, raw) + raw.size()));
    const std::string rest_redirections_last = redirects ? redirections_last(words, pos, "") : "";
    const std::string rest_unquoted = quoted ? argument_words(words, pos, "") : "";
    for (std::size_t s = 0; s < spellings.size(); ++s) {
      const std::string_view word = spellings[s];
      if (redirects) add_view(std::string(word) + rest_redirections_last);
      if (quoted) add_view(std::string(word) + rest_unquoted);
      if (glued) add_one_view(spaced(word, after_word));
      if (s > 0 && !after_word.empty()) add_view(spaced(word, after_word));
    }
  }

  // Builtins that run text, give names to programs, or set variables (by a variable's name,
  // not an assignment word): setting one that is read as code, or evaluating a subscript of
  // names, needs approval.
  void judge_builtin(const Words& words, std::size_t pos, std::string_view lower) {
    const auto approve_if = [&](bool condition) {
      if (condition) reading_.needs_approval = true;
    };
    const auto sets = [&](std::string_view name) { approve_if(sets_code_or_arithmetic(name)); };
    const auto any_option_letter = [&](char letter) {
      return has_option_letter(words, pos + 1, letter);
    };
    // The first word after the builtin's options; on_option sees each option and its value.
    const auto after_options = [&](std::string_view letters_with_value, auto on_option) {
      return skip_options(words, pos + 1,
                          {.letters_with_value = letters_with_value, .long_with_value = ""},
                          on_option, kIgnoreRedirection);
    };
    const auto no_option = [](std::string_view, std::optional<std::string_view>) {};
    // The words from `from` on that are not redirections, unquoted.
    const auto each_word = [&](std::size_t from, auto visit) {
      for (std::size_t k = from; k < words.size(); ++k) {
        if (is_redirection_operator(words[k])) {
          ++k;
          continue;
        }
        visit(unquoted_text(words[k]));
      }
    };
    approve_if(listed(kRunsTextLater, lower) || listed(kRunsCommandApart, lower));
    // hash -p gives a name to any program; mapfile -C runs a callback.
    approve_if(lower == "hash" && any_option_letter('p'));
    if (listed(kDeclarations, lower)) {
      // Integer variables evaluate what is assigned to them as arithmetic; a nameref (-n) makes
      // every later assignment to its name set the variable it names.
      approve_if(any_option_letter('i'));
      approve_if(lower != "export" && lower != "readonly" && any_option_letter('n'));
      each_word(pos + 1, [&](const std::string& plain) {
        if (plain.starts_with('-') || plain.starts_with('+')) return;
        if (plain.find('=') != kNone) {
          approve_if(assignment_needs_approval(plain));
        } else if (plain.find('[') != kNone) {
          sets(plain);
        }
      });
    } else if (lower == "printf") {
      after_options("v", [&](std::string_view option, std::optional<std::string_view> value) {
        if (option == "v" && value) sets(*value);
      });
    } else if (lower == "read") {
      const std::size_t names = after_options(
          "adinNptu", [&](std::string_view option, std::optional<std::string_view> value) {
            if (option == "a" && value) sets(*value);
          });
      each_word(names, [&](const std::string& name) { sets(name); });
    } else if (lower == "mapfile" || lower == "readarray") {
      approve_if(any_option_letter('C'));
      const std::size_t name = after_options("dnOsuCc", no_option);
      if (name < words.size()) sets(unquoted_text(words[name]));
    } else if (lower == "getopts") {
      const std::size_t optstring = after_options("", no_option);
      if (optstring + 1 < words.size()) sets(unquoted_text(words[optstring + 1]));
    } else if (lower == "wait") {
      after_options("p", [&](std::string_view option, std::optional<std::string_view> value) {
        if (option == "p" && value) sets(*value);
      });
    } else if ((lower == "for" || lower == "select" || lower == "coproc") &&
               pos + 1 < words.size()) {
      // for NAME, select NAME, coproc NAME { ...; } (whose descriptors NAME holds).
      const std::string name = unquoted_text(words[pos + 1]);
      if (!name.starts_with("((")) sets(name);
    } else if (lower == "unset") {
      each_word(pos + 1, [&](const std::string& name) {
        if (name.find('[') != kNone) sets(name);
      });
    } else if (lower == "test" || lower == "[" || lower == "[[") {
      // -v NAME[SUBSCRIPT] evaluates the subscript.
      bool after_v = false;
      each_word(pos + 1, [&](const std::string& word) {
        if (after_v && word.find('[') != kNone) sets(word);
        after_v = word == "-v";
      });
    }
  }

  // Launchers that run a command named among their words, though not as a wrapper's options
  // lead to it: the index of that command's word (words.size() when it runs none), or nothing
  // when the command word is no such launcher.
  std::optional<std::size_t> launched_command(const Words& words, std::size_t pos,
                                              std::string_view lower) {
    const std::size_t n = words.size();
    const auto plain = [&](std::size_t k) {
      return k < n ? unquoted_text(words[k]) : std::string();
    };
    if (lower == "gdb") {
      for (std::size_t k = pos + 1; k < n; ++k) {
        const std::string word = plain(k);
        if (word == "--args" || word == "-args") return k + 1;
        std::string_view name(word);
        if (!name.starts_with('-')) continue;
        name.remove_prefix(name.starts_with("--") ? 2 : 1);
        if (listed(kGdbCommandOptions, name.substr(0, name.find('='))))
          reading_.needs_approval = true;
      }
      return n;
    }
    if (lower == "cmake") {
      for (std::size_t k = pos + 1; k < n; ++k) {
        if (plain(k) == "-P" || plain(k).starts_with("-P")) reading_.needs_approval = true;
      }
      if (plain(pos + 1) != "-E") return n;
      const std::string tool = plain(pos + 2);
      if (tool == "time") return pos + 3;
      if (tool == "chdir") return std::min(n, pos + 4);
      if (tool != "env") return n;
      std::size_t k = pos + 3;
      for (; k < n; ++k) {
        const std::string word = plain(k);
        if (word == "--") return k + 1;
        if (word.starts_with("--unset=") || word.starts_with("--modify")) continue;
        if (!is_assignment(word)) break;
        if (assignment_needs_approval(word)) reading_.needs_approval = true;
      }
      return k;
    }
    return std::nullopt;
  }

  // The word after a wrapper's options and operands where its command begins; env's own
  // assignments are passed over (and judged).
  // Where options may end after an operand are kept in `others` (when given), as
  // follow_wrapper keeps them after the wrapper's name.
  std::size_t wrapped_command(const Words& words, std::size_t next, const WrapperSyntax& wrapper,
                              const OptionRules& rules, std::vector<std::size_t>* others) {
    const auto options_from = [&](std::size_t from) {
      const std::size_t end = skip_options(
          words, from, rules, [](std::string_view, std::optional<std::string_view>) {},
          kIgnoreRedirection);
      if (others != nullptr) {
        for (std::size_t other :
             possible_option_ends(words, from, rules, wrapper.short_options_unknown)) {
          if (other != end) others->push_back(other);
        }
      }
      return end;
    };
    for (int k = 0; k < wrapper.operands && next < words.size(); ++k) ++next;
    // setarch takes its options after the architecture, perf after its subcommand (perf sched
    // record: after both).
    if (wrapper.name == "setarch" || wrapper.name == "perf") next = options_from(next);
    if (wrapper.name == "perf" && next < words.size() && unquoted_text(words[next]) == "record")
      next = options_from(next + 1);
    if (wrapper.name == "env") {
      // env's own assignments, which may be quoted: env 'BASH_FUNC_ls%%=() { ...; }' bash.
      for (; next < words.size(); ++next) {
        const std::string plain = unquoted_text(words[next]);
        const std::size_t eq = plain.find('=');
        // Only a plain name before "=" (BASH_FUNC_ names end in %%); anything else is read on
        // as the command, so that no text is passed over.
        if (eq == kNone || eq == 0 ||
            plain.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_%") < eq)
          break;
        if (assigns_code_variable(plain)) reading_.needs_approval = true;
      }
    }
    return next;
  }

  // Steps over a wrapper's own words: the text of the command it runs, or nothing when it runs
  // none. Where an option may take the next word although the table does not say so, the
  // command is read from there too.
  std::optional<std::string_view> follow_wrapper(std::string_view text, const Words& words,
                                                 std::size_t pos, const WrapperSyntax& wrapper,
                                                 int stage) {
    std::optional<std::string> split_string;  // env -S: a command line given as one word
    bool starts_shell = false;                // sudo -s, sudo -i: a shell when no command follows
    const OptionRules rules{.letters_with_value = wrapper.letters_with_value,
                            .long_with_value = wrapper.long_with_value};
    const std::size_t options_end = skip_options(
        words, pos + 1, rules,
        [&](std::string_view option, std::optional<std::string_view> value) {
          if (wrapper.name == "env" && (option == "S" || option == "--split-string") && value)
            split_string = std::string(*value);
          if (wrapper.name == "sudo" &&
              (option == "s" || option == "i" || option == "--shell" || option == "--login"))
            starts_shell = true;
          // Libraries loaded into the program, and commands perf runs around it.
          if ((wrapper.name == "ld.so" &&
               (option == "--preload" || option == "--audit" || option == "--library-path")) ||
              (wrapper.name == "perf" && (option == "--pre" || option == "--post")))
            reading_.needs_approval = true;
        },
        kIgnoreRedirection);
    std::vector<std::size_t> others;  // commands begun where options after an operand may end
    for (const std::size_t end :
         possible_option_ends(words, pos + 1, rules, wrapper.short_options_unknown)) {
      if (end == options_end) continue;
      const std::size_t start = wrapped_command(words, end, wrapper, rules, nullptr);
      if (start < words.size()) add_alternative(text.substr(offset_in(text, words[start])), stage);
    }
    const std::size_t next = wrapped_command(words, options_end, wrapper, rules, &others);
    for (const std::size_t start : others) {
      if (start < words.size()) add_alternative(text.substr(offset_in(text, words[start])), stage);
    }
    if (starts_shell && next >= words.size()) reading_.needs_approval = true;
    const std::string_view rest =
        next < words.size() ? text.substr(offset_in(text, words[next])) : std::string_view();
    if (split_string) {
      texts_.push_back(*split_string + (rest.empty() ? "" : " ") + std::string(rest));
      return texts_.back();
    }
    if (rest.empty()) return std::nullopt;
    return rest;
  }

  // Programs whose command lines are read in full here: shells, find, xargs, su, the programs
  // with a script option, capsh. Returns whether the command word was one of them.
  bool read_program(const Words& words, std::size_t pos, std::string_view lower) {
    if (is_shell_name(lower)) {
      read_shell(words, pos + 1, reading_, texts_);
      return true;
    }
    if (lower == "find") {
      read_find(words, pos + 1, reading_, texts_);
      return true;
    }
    if (lower == kXargs.name) {
      read_xargs(words, pos + 1, reading_, texts_);
      return true;
    }
    if (lower == "su" || lower == "runuser") {
      read_su(words, pos + 1, reading_, texts_);
      return true;
    }
    if (lower == "capsh") {
      // The words after "--" are a shell's arguments; "==" runs capsh again on them.
      for (std::size_t k = pos + 1; k < words.size(); ++k) {
        const std::string word = unquoted_text(words[k]);
        if (word == "==") reading_.needs_approval = true;
        if (word == "--") {
          read_shell(words, k + 1, reading_, texts_);
          break;
        }
      }
      return true;
    }
    const auto script_option =
        std::find_if(kScriptOptions.begin(), kScriptOptions.end(),
                     [&](const ScriptOption& program) { return program.name == lower; });
    return script_option != kScriptOptions.end() &&
           read_script_option(*script_option, words, pos + 1, reading_, texts_);
  }

  // Reads the command at the start of `text`, then, stage by stage, the command each wrapper or
  // launcher in it runs.
  void read_from(std::string_view text, int stage) {
    // A wrapper's command is the rest of its words: the words of the text are read once, and
    // again only for a text of its own (env -S).
    std::size_t first = 0;
    const LineWords* line = &words_of(text, first);
    for (;; ++stage) {
      if (reading_.too_deep) return;
      const Words words = Words(line->words).subspan(first);
      later_lines_ = {};
      if (!words.empty()) {
        const std::size_t end = offset_in(text, words.back()) + words.back().size();
        if (text.find('\n', end) != kNone) later_lines_ = text.substr(end);
      }
      if (stage == 0) {
        add_view(join_words(words, 0, words.size()));
        read_written_words(words);
      }
      const std::size_t pos = skip_prefix(words, 0);
      for (std::size_t k = 0; k < pos && k < words.size(); ++k) {
        if (is_assignment(words[k]) && assignment_needs_approval(unquoted_text(words[k])))
          reading_.needs_approval = true;
      }
      if (pos >= words.size()) return;
      const std::string_view raw = words[pos];
      const UnquotedWord command = unquote_word(raw);
      const std::string name =
          command.expands ? std::string(raw) : std::string(base_name(command.text));
      // The command word as written, unquoted and without its directory, and unquoted with its
      // directory, each only where it differs from those before it: every view is built for each
      // spelling, so that a quote inside the word never hides a text the refusals look for.
      std::vector<std::string_view> spellings{raw};
      if (name != raw) spellings.push_back(name);
      if (!command.expands && command.text != raw && command.text != name)
        spellings.push_back(command.text);
      add_command_views(text, words, pos, spellings);

      const std::string lower = util::to_lower_ascii(name);
      if (std::find(reading_.programs.begin(), reading_.programs.end(), lower) ==
          reading_.programs.end())
        reading_.programs.push_back(lower);
      judge_builtin(words, pos, lower);
      if (read_grouping(text, words, *line, pos, reading_)) return;
      // A command word that an expansion, a file-name pattern or a brace list produces cannot be
      // read here ("[" and "[[" are the test commands).
      if (command.expands || (command.pattern && raw != "[" && raw != "[["))
        reading_.needs_approval = true;
      if (read_program(words, pos, lower)) return;
      std::optional<std::string_view> next;
      if (const std::optional<std::size_t> start = launched_command(words, pos, lower)) {
        if (*start >= words.size()) return;
        next = text.substr(offset_in(text, words[*start]));
      } else if (const WrapperSyntax* wrapper = find_wrapper(lower)) {
        if (stage + 1 >= kWrapperLimit) {
          reading_.too_deep = true;
          return;
        }
        next = follow_wrapper(text, words, pos, *wrapper, stage + 1);
      }
      if (!next) return;
      if (stage + 1 >= kWrapperLimit) {
        reading_.too_deep = true;
        return;
      }
      line = &words_of(*next, first);
      text = *next;
    }
  }

  static constexpr std::size_t kViewBytesPerByte = 16;
  static constexpr std::size_t kViewBytesFloor = 64 * 1024;

  std::string_view segment_;
  std::deque<std::string>& texts_;
  CommandReading reading_;
  std::size_t view_bytes_ = 0;
  std::string_view later_lines_;
  std::vector<Alternative> alternatives_;
  LineWordsCache& cache_;
  std::unordered_set<const char*> alternative_starts_;
};

}  // namespace

bool is_shell_name(std::string_view name) {
  return listed(kShells, name);
}

CommandReading read_command(std::string_view segment, std::deque<std::string>& texts) {
  LineWordsCache cache;
  return CommandReader(segment, texts, cache).read();
}

CommandReading read_command(std::string_view segment, std::deque<std::string>& texts,
                            LineWordsCache& cache) {
  return CommandReader(segment, texts, cache).read();
}

}  // namespace velk::policy
