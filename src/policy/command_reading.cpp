#include "policy/command_reading.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "policy/command_syntax.hpp"
#include "policy/command_words.hpp"
#include "policy/program_readers.hpp"
#include "policy/program_words.hpp"
#include "policy/shell_segments.hpp"
#include "util/shell_quote.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace velk::policy {

namespace detail {
namespace {

// Readings of one segment begun where a wrapper's option may have taken the next word; beyond
// this many the segment needs approval.
constexpr std::size_t kAlternativeLimit = 16;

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
    // bash expands brace lists before it reads any word: the words they make are read, each
    // like any other word.
    std::string_view text = segment_;
    if (std::optional<std::string> expanded = brace_expanded(
            segment_, Words(words_of(segment_, first).words).subspan(first), reading_)) {
      texts_.push_back(std::move(*expanded));
      text = texts_.back();
    }
    read_from(text, 0);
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
      const ShellWord word = read_shell_word(raw);
      if (quoted_subscript_code(word)) reading_.needs_approval = true;
      // Brace lists are expanded before the words are read; one still here was too large to
      // expand (echo {1..1000000000} fills memory before anything runs).
      if (word.traits().brace_sequence || word.traits().brace_lists > 1)
        reading_.needs_approval = true;
      if (!word.is_literal()) reading_.unknown_words = true;
      // $"..." is looked up in a message catalog, whose translation is read again as code.
      if (word.traits().translated) reading_.needs_approval = true;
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
    const std::string rest_unquoted = quoted ? argument_words(words, pos, "", cache_) : "";
    for (std::size_t s = 0; s < spellings.size(); ++s) {
      const std::string_view word = spellings[s];
      if (redirects) add_view(std::string(word) + rest_redirections_last);
      if (quoted) add_view(std::string(word) + rest_unquoted);
      if (glued) add_one_view(spaced(word, after_word));
      if (s > 0 && !after_word.empty()) add_view(spaced(word, after_word));
    }
  }

  // Builtins that run text, give names to programs, set variables (by a variable's name, not
  // an assignment word) or change the session's settings: setting a variable that bash or the
  // programs it starts read (as code, a program table, a setting), a set or shopt option, or
  // evaluating a subscript of names, needs approval. Each word such a builtin reads for a name or
  // an option is looked at: a word the shell makes there needs approval too.
  // cd [-L|-P|-e|-@]... [--] DIR and pushd DIR move the shell to DIR; any other form moves it
  // to a folder the text does not name (HOME, OLDPWD, the directory stack).
  void read_directory_change(const Words& words, std::size_t pos, std::string_view lower) {
    std::vector<std::string_view> operands;
    bool options_end = false;
    for (std::size_t k = pos + 1; k < words.size(); ++k) {
      if (is_redirection_operator(words[k])) {
        ++k;
        continue;
      }
      const std::optional<std::string> word = look(words[k], reading_);
      if (!word) {
        reading_.unknown_directory_change = true;
        return;
      }
      if (!options_end && *word == "--") {
        options_end = true;
      } else if (!options_end && word->size() > 1 && word->front() == '-' &&
                 word->find_first_not_of("LPe@", 1) == kNone) {
        continue;
      } else {
        operands.push_back(words[k]);
      }
    }
    const std::optional<std::string> target = operands.size() == 1 && !operands[0].starts_with('~')
                                                  ? look(operands[0], reading_)
                                                  : std::nullopt;
    if (lower == "popd" || !target || target->empty() || *target == "-" ||
        (lower == "pushd" && (target->front() == '+' || target->front() == '-'))) {
      reading_.unknown_directory_change = true;
      return;
    }
    reading_.directory_changes.push_back(*target);
  }

  void judge_builtin(const Words& words, std::size_t pos, std::string_view lower) {
    approve_if(listed(kRunsTextLater, lower) || listed(kRunsCommandApart, lower));
    // hash -p gives a name to any program.
    approve_if(lower == "hash" && has_option_letter(words, pos + 1, 'p', reading_));
    if (listed(kDeclarations, lower)) {
      judge_declaration(words, pos, lower);
    } else if (lower == "getopts") {
      // getopts keeps its place in OPTIND, a setting of the session.
      reading_.needs_approval = true;
    } else if (lower == "for" || lower == "select" || lower == "coproc") {
      judge_loop_name(words, pos);
    } else if (lower == "cd" || lower == "pushd" || lower == "popd") {
      read_directory_change(words, pos, lower);
    } else if (lower == "unset") {
      each_word(words, pos + 1, [&](std::string_view raw) {
        const std::optional<std::string> name = look(raw, reading_);
        if (name && !name->starts_with('-')) sets(*name);
      });
    } else if (lower == "set" || lower == "shopt") {
      judge_session_options(words, pos, lower);
    } else if (lower == "test" || lower == "[" || lower == "[[") {
      judge_test_subscripts(words, pos);
    } else {
      judge_variable_options(words, pos, lower);
    }
  }

  void approve_if(bool condition) {
    if (condition) reading_.needs_approval = true;
  }
  // A variable (NAME or NAME[SUBSCRIPT]) that a builtin sets.
  void sets(std::string_view name) { approve_if(sets_code_or_arithmetic(name)); }
  void sets_looked(std::string_view raw) {
    if (const std::optional<std::string> name = look(raw, reading_)) sets(*name);
  }

  // The words from `from` on that are not redirections, as written.
  template <typename Visit>
  static void each_word(const Words& words, std::size_t from, Visit visit) {
    for (std::size_t k = from; k < words.size(); ++k) {
      if (is_redirection_operator(words[k])) {
        ++k;
        continue;
      }
      visit(words[k]);
    }
  }

  // The first word after a builtin's options; on_option sees each option and its value.
  template <typename OnOption>
  std::size_t after_options(const Words& words, std::size_t pos,
                            std::string_view letters_with_value, OnOption on_option) {
    return skip_options(words, pos + 1,
                        {.letters_with_value = letters_with_value, .long_with_value = ""}, reading_,
                        on_option, kIgnoreRedirection);
  }

  // declare, typeset, local, export, readonly.
  void judge_declaration(const Words& words, std::size_t pos, std::string_view lower) {
    // Integer variables evaluate what is assigned to them as arithmetic; a nameref (-n) makes
    // every later assignment to its name set the variable it names.
    approve_if(has_option_letter(words, pos + 1, 'i', reading_));
    approve_if(lower != "export" && lower != "readonly" &&
               has_option_letter(words, pos + 1, 'n', reading_));
    // A name without a value still changes the variable (readonly IFS, export -n PATH,
    // declare -u IFS, local IFS), unless the builtin only shows variables (-p) or names
    // functions (-f, -F).
    const bool names_variables = !has_option_letter(words, pos + 1, 'p', reading_) &&
                                 !has_option_letter(words, pos + 1, 'f', reading_) &&
                                 !has_option_letter(words, pos + 1, 'F', reading_);
    each_word(words, pos + 1, [&](std::string_view raw) {
      const std::optional<std::string> plain = look_assignment(raw, reading_);
      if (!plain || plain->starts_with('-') || plain->starts_with('+')) return;
      if (plain->find('=') != kNone) {
        approve_if(assignment_needs_approval(*plain));
      } else if (names_variables || plain->find('[') != kNone) {
        sets(*plain);
      }
    });
  }

  // Builtins whose options or operands name the variables they set: printf -v, read (-a and
  // its names), mapfile and readarray (whose -C runs a callback), wait -p.
  void judge_variable_options(const Words& words, std::size_t pos, std::string_view lower) {
    // The value of the option that names the variable: one the shell makes needs approval.
    const auto option_names = [&](char letter) {
      return [this, letter](std::string_view option, std::optional<std::string_view> value) {
        if (option.size() != 1 || option[0] != letter) return;
        if (!value) {
          reading_.needs_approval = true;
          return;
        }
        sets(*value);
      };
    };
    if (lower == "printf") {
      after_options(words, pos, "v", option_names('v'));
    } else if (lower == "read") {
      bool named = false;
      each_word(words, after_options(words, pos, "adinNptu", option_names('a')),
                [&](std::string_view raw) {
                  named = true;
                  sets_looked(raw);
                });
      if (!named) sets("REPLY");  // read with no name reads into REPLY
    } else if (lower == "mapfile" || lower == "readarray") {
      approve_if(has_option_letter(words, pos + 1, 'C', reading_));
      const std::size_t name = after_options(
          words, pos, "dnOsuCc", [](std::string_view, std::optional<std::string_view>) {});
      bool named = false;
      each_word(words, name, [&](std::string_view raw) {
        if (!named) sets_looked(raw);
        named = true;
      });
      if (!named) sets("MAPFILE");  // with no name the lines go to MAPFILE
    } else if (lower == "wait") {
      after_options(words, pos, "p", option_names('p'));
    }
  }

  // for NAME, select NAME, coproc NAME { ...; } (whose descriptors NAME holds).
  void judge_loop_name(const Words& words, std::size_t pos) {
    if (pos + 1 >= words.size()) return;
    if (const std::optional<std::string> name = look(words[pos + 1], reading_);
        name && !name->starts_with("(("))
      sets(*name);
  }

  void judge_session_options(const Words& words, std::size_t pos, std::string_view lower) {
    each_word(words, pos + 1, [&](std::string_view raw) {
      const std::optional<std::string> word = look(raw, reading_);
      if (!word) return;
      if (lower == "set") {
        // Any option of set changes how the session reads and runs later commands (set -e ends
        // it at the first failure, set -o posix changes its grammar); set -- NAME... only sets
        // the positional parameters.
        approve_if(*word != "--" && (word->starts_with('-') || word->starts_with('+')));
      } else {
        // shopt -s, -u and -o change the session's options; shopt alone or -p, -q only report.
        approve_if(word->starts_with('-') && word->find_first_of("suo") != kNone);
      }
    });
  }

  // test -v NAME[SUBSCRIPT] evaluates the subscript.
  void judge_test_subscripts(const Words& words, std::size_t pos) {
    bool after_v = false;
    each_word(words, pos + 1, [&](std::string_view raw) {
      if (after_v) {
        const std::optional<std::string> name = look(raw, reading_);
        if (name && name->find('[') != kNone) sets(*name);
      }
      after_v = spelled_for_refusals(raw) == "-v";
    });
  }

  // Whether bash refuses the command line as a syntax error: an unquoted "(" that begins an
  // argument of a simple command (ls (x)). A persistent shell that reads such a line ends, and
  // with it the session's directory and variables; inside a substitution it ends the same way.
  static bool refused_by_parser(const Words& words, std::size_t pos, std::string_view lower) {
    // Words after which a command, a group among them, begins (if (x); then ...; time (x)).
    if (lower == "case" || lower == "[[" || lower == "for" || lower == "select" ||
        lower == "coproc" || lower == "function" || lower == "time" || lower == "!" ||
        listed(kBodyKeywords, lower) || words[pos].starts_with('(') || words[pos].ends_with("()"))
      return false;
    // NAME ( ) BODY defines a function.
    if (pos + 1 < words.size() && words[pos + 1].starts_with('(') &&
        util::trim_white_space(words[pos + 1].substr(1, words[pos + 1].find(')') - 1)).empty())
      return false;
    for (std::size_t k = pos + 1; k < words.size(); ++k) {
      if (is_redirection_operator(words[k])) {
        ++k;
        continue;
      }
      if (words[k].starts_with('(') && !words[k].starts_with("((") && words[k] != "()") return true;
    }
    return false;
  }

  // Launchers that run a command named among their words, though not as a wrapper's options
  // lead to it: the index of that command's word (words.size() when it runs none), or nothing
  // when the command word is no such launcher.
  std::optional<std::size_t> launched_command(const Words& words, std::size_t pos,
                                              std::string_view lower) {
    const std::size_t n = words.size();
    // Every word of these is read for an option: one the shell makes needs approval.
    const auto plain = [&](std::size_t k) {
      return k < n ? look(words[k], reading_).value_or(std::string()) : std::string();
    };
    if (lower == "gdb") {
      // (The commands its options run are judged with the other programs' options.)
      for (std::size_t k = pos + 1; k < n; ++k) {
        const std::string word = plain(k);
        if (word == "--args" || word == "-args") return k + 1;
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
          words, from, rules, reading_, [](std::string_view, std::optional<std::string_view>) {},
          kIgnoreRedirection);
      if (others != nullptr) {
        for (std::size_t other :
             possible_option_ends(words, from, rules, wrapper.short_options_unknown, reading_)) {
          if (other != end) others->push_back(other);
        }
      }
      return end;
    };
    for (int k = 0; k < wrapper.operands && next < words.size(); ++k) ++next;
    // setarch takes its options after the architecture, perf after its subcommand (perf sched
    // record: after both).
    if (wrapper.name == "setarch" || wrapper.name == "perf") next = options_from(next);
    if (wrapper.name == "perf" && next < words.size() &&
        look(words[next], reading_) == std::optional<std::string>("record"))
      next = options_from(next + 1);
    if (wrapper.name == "env") {
      // env's own assignments, which may be quoted: env 'BASH_FUNC_ls%%=() { ...; }' bash.
      for (; next < words.size(); ++next) {
        const std::optional<std::string> looked = look_assignment(words[next], reading_);
        if (!looked) break;
        const std::string& plain = *looked;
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
        words, pos + 1, rules, reading_,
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
         possible_option_ends(words, pos + 1, rules, wrapper.short_options_unknown, reading_)) {
      if (end == options_end) continue;
      const std::size_t start = wrapped_command(words, end, wrapper, rules, nullptr);
      if (start < words.size()) add_alternative(text.substr(offset_in(text, words[start])), stage);
    }
    const std::size_t next = wrapped_command(words, options_end, wrapper, rules, &others);
    for (const std::size_t start : others) {
      if (start < words.size()) add_alternative(text.substr(offset_in(text, words[start])), stage);
    }
    if (starts_shell && next >= words.size()) reading_.needs_approval = true;
    // exec without a command changes the session's own descriptors for every later command.
    if (wrapper.name == "exec" && next >= words.size()) reading_.needs_approval = true;
    const std::string_view rest =
        next < words.size() ? text.substr(offset_in(text, words[next])) : std::string_view();
    if (split_string) {
      texts_.push_back(*split_string + (rest.empty() ? "" : " ") + std::string(rest));
      cache_.add_joined(texts_.back(), split_string->size(), rest);
      return texts_.back();
    }
    if (rest.empty()) return std::nullopt;
    return rest;
  }

  // watch runs the words after its options joined into one script (through sh -c), or with -x
  // as a command: each place where its options may end gives a reading of its own.
  void read_watch(const Words& words, std::size_t i) {
    const OptionRules rules{.letters_with_value = kWatch.letters_with_value,
                            .long_with_value = kWatch.long_with_value};
    bool exec = false;
    const std::size_t end = skip_options(
        words, i, rules, reading_,
        [&](std::string_view option, std::optional<std::string_view>) {
          if (option == "x" || option == "--exec") exec = true;
        },
        kIgnoreRedirection);
    std::vector<std::size_t> ends{end};
    for (const std::size_t other : possible_option_ends(words, i, rules, false, reading_)) {
      if (other != end) ends.push_back(other);
    }
    for (const std::size_t from : ends) {
      if (from >= words.size()) continue;
      std::string script;
      for (std::size_t k = from; k < words.size(); ++k) {
        if (is_redirection_operator(words[k])) {
          ++k;
          continue;
        }
        const std::optional<std::string> word = look(words[k], reading_);
        if (!word) return;
        if (!script.empty()) script += ' ';
        // With -x each word is one argument of the command: quoted again so that it stays one.
        const bool plain = word->find_first_not_of(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                               "_./=:,+-@%") == kNone;
        script += exec && !plain ? util::shell_single_quoted(*word) : *word;
      }
      add_further(reading_, texts_, std::move(script));
    }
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
      read_xargs(words, pos + 1, reading_, texts_, cache_);
      return true;
    }
    if (lower == kWatch.name) {
      read_watch(words, pos + 1);
      return true;
    }
    if (lower == "su" || lower == "runuser") {
      read_su(words, pos + 1, reading_, texts_);
      return true;
    }
    if (lower == "capsh") {
      // The words after "--" are a shell's arguments; "==" runs capsh again on them.
      for (std::size_t k = pos + 1; k < words.size(); ++k) {
        const std::string word = look(words[k], reading_).value_or(std::string());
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
        if (!is_assignment(words[k])) continue;
        const std::optional<std::string> assignment = look_assignment(words[k], reading_);
        if (assignment && assignment_needs_approval(*assignment)) reading_.needs_approval = true;
      }
      if (pos >= words.size()) return;
      const std::string_view raw = words[pos];
      const ShellWord command = read_shell_word(raw);
      // The program is a word a reader looks at: one the shell makes needs approval (below), and
      // is named for the refusals as written.
      const bool expands =
          command.made_by() == MadeBy::substitution || command.made_by() == MadeBy::parameter;
      const std::string& spelled = command.spelled_for_refusals();
      const std::string name = expands ? std::string(raw) : std::string(base_name(spelled));
      // The command word as written, unquoted and without its directory, and unquoted with its
      // directory, each only where it differs from those before it: every view is built for each
      // spelling, so that a quote inside the word never hides a text the refusals look for.
      std::vector<std::string_view> spellings{raw};
      if (name != raw) spellings.push_back(name);
      if (!expands && spelled != raw && spelled != name) spellings.push_back(spelled);
      add_command_views(text, words, pos, spellings);

      const std::string lower = util::to_lower_ascii(name);
      if (std::find(reading_.programs.begin(), reading_.programs.end(), lower) ==
          reading_.programs.end())
        reading_.programs.push_back(lower);
      judge_builtin(words, pos, lower);
      read_program_words(words, pos, lower, reading_);
      if (refused_by_parser(words, pos, lower)) reading_.needs_approval = true;
      if (read_grouping(text, words, *line, pos, reading_)) return;
      // A command word that an expansion, a file-name pattern or a brace list produces cannot be
      // read here ("[" and "[[" are the test commands).
      if (!command.is_literal() && raw != "[" && raw != "[[") reading_.needs_approval = true;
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
}  // namespace detail

bool is_shell_name(std::string_view name) {
  return detail::listed(detail::kShells, name);
}

CommandReading read_command(std::string_view segment, std::deque<std::string>& texts) {
  LineWordsCache cache;
  return detail::CommandReader(segment, texts, cache).read();
}

CommandReading read_command(std::string_view segment, std::deque<std::string>& texts,
                            LineWordsCache& cache) {
  return detail::CommandReader(segment, texts, cache).read();
}

}  // namespace velk::policy
