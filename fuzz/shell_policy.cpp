// Fuzzes the shell-command policy with arbitrary command bytes: every input gets a decision, every
// collected segment is a piece of the input or of the texts the collection keeps, a refused
// command stays refused inside any wrapper, launcher, group, function definition, compound or
// arithmetic command or nested shell, with redirections glued to its command word and with quotes
// or empty substitutions inside that word, what the policy does not read whole (a NUL from a
// $'...' quote, a code variable set by a builtin, a socket as a redirection target, ...) never
// lets a command be allowed, and the hand-found nested-shell capture agrees with the
// regular-expression engine's own capture; the linear docker mount scan agrees with a direct
// reading of the rule.

#include <fcntl.h>
#include <re2/re2.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_blocks.hpp"
#include "policy/policy_engine.hpp"
#include "policy/segment_collection.hpp"
#include "policy/shell_segments.hpp"
#include "util/shell_quote.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

// The docker host-mount rule read directly (quadratic), to check the linear scan against.
namespace mount_reference {

std::size_t end_of_word(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t next = end;
    if (velk::util::is_white_space(velk::util::decode_utf8(text, next))) break;
    end = next;
  }
  return end;
}

std::vector<std::string_view> values(std::string_view lower, std::string_view option) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (from <= lower.size()) {
    const std::size_t found = lower.find(option, from);
    if (found == std::string_view::npos) break;
    const std::size_t after = found + option.size();
    const std::string_view rest = velk::util::trim_white_space_start(lower.substr(after));
    out.push_back(rest.substr(0, end_of_word(rest)));
    if (after >= lower.size()) break;
    from = after;
    velk::util::decode_utf8(lower, from);
  }
  return out;
}

bool sensitive(std::string_view path) {
  path = velk::util::trim_white_space(path);
  while (!path.empty() && (path.front() == '\'' || path.front() == '"')) path.remove_prefix(1);
  while (!path.empty() && (path.back() == '\'' || path.back() == '"')) path.remove_suffix(1);
  path = velk::util::trim_white_space(path);
  if (path == "/") return true;
  for (std::string_view base : {"/etc", "/root", "/proc", "/sys", "/dev", "/boot",
                                "/var/run/docker.sock", "/run/docker.sock"}) {
    if (path == base ||
        (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/'))
      return true;
  }
  return false;
}

bool names_a_sensitive_path(std::string_view lower) {
  for (std::string_view option : {"-v ", "-v=", "--volume ", "--volume="}) {
    for (std::string_view volume : values(lower, option)) {
      const std::size_t colon = volume.find(':');
      if (colon != std::string_view::npos && colon > 0 && sensitive(volume.substr(0, colon)))
        return true;
    }
  }
  for (std::string_view option : {"--mount ", "--mount="}) {
    for (std::string_view mount : values(lower, option)) {
      for (std::size_t start = 0; start <= mount.size();) {
        std::size_t comma = mount.find(',', start);
        if (comma == std::string_view::npos) comma = mount.size();
        const std::string_view piece = mount.substr(start, comma - start);
        for (std::string_view key : {"source=", "src="}) {
          if (piece.starts_with(key) && piece.size() > key.size() &&
              sensitive(piece.substr(key.size())))
            return true;
        }
        start = comma + 1;
      }
    }
  }
  return false;
}

}  // namespace mount_reference

namespace {

using velk::config::PolicyConfig;
using velk::policy::PolicyDecision;
using velk::policy::PolicyEngine;

const PolicyEngine& listed_engine() {
  static const PolicyEngine engine([] {
    PolicyConfig config;
    config.enabled = true;
    config.allow = {"ls *", "cat *", "echo *", "bash -c *", "(*)"};
    config.deny = {"rm -rf *", "curl *"};
    config.require_approval = {"git push*"};
    return config;
  }());
  return engine;
}

const PolicyEngine& open_engine() {
  static const PolicyEngine engine([] {
    PolicyConfig config;
    config.enabled = true;
    config.allow = {"*"};
    return config;
  }());
  return engine;
}

void check(bool condition) {
  if (!condition) std::abort();
}

void check_decision(const PolicyDecision& decision) {
  check((decision.kind == PolicyDecision::Kind::Deny) == !decision.message.empty());
}

bool piece_of(std::string_view piece, std::string_view text) {
  return piece.data() >= text.data() && piece.data() + piece.size() <= text.data() + text.size();
}

// Whether `bash -n` (which reads a script without running any of it) accepts the text.
bool bash_parses(const std::string& text) {
  const char* argv[] = {"bash", "-n", "-c", text.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, "bash", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  check(spawned == 0);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) check(errno == EINTR);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first word of a command as bash passes it on, when that can be known: quotes and escapes
// taken away, and command substitutions that hold only blanks (``, `\t`, $( ), also inside double
// quotes) give nothing. With any other substitution in it, the word as written.
std::string first_word_as_run(const std::string& text) {
  const std::vector<std::string_view> words = velk::policy::command_line_words(text);
  if (words.empty()) return {};
  const std::string_view word = words.front();
  std::string kept;
  for (std::size_t i = 0; i < word.size();) {
    // Single quotes and escapes hold no substitution: kept as they are.
    if (word[i] == '\'' || word[i] == '\\') {
      std::size_t end = word[i] == '\\' ? i + 2 : word.find('\'', i + 1) + 1;
      if (end == 0 || end > word.size()) end = word.size();
      kept.append(word.substr(i, end - i));
      i = end;
      continue;
    }
    std::size_t close = std::string_view::npos;
    std::size_t open = 0;
    if (word[i] == '`') {
      open = 1;
      close = word.find('`', i + 1);
    } else if (word.compare(i, 2, "$(") == 0) {
      open = 2;
      close = word.find(')', i + 2);
    }
    if (close != std::string_view::npos &&
        word.substr(i + open, close - i - open).find_first_not_of(" \t\n") ==
            std::string_view::npos) {
      i = close + 1;
      continue;
    }
    kept += word[i++];
  }
  const velk::policy::ShellWord plain = velk::policy::read_shell_word(kept);
  const bool expands = plain.made_by() == velk::policy::MadeBy::substitution ||
                       plain.made_by() == velk::policy::MadeBy::parameter;
  return expands ? std::string(word) : plain.spelled_for_refusals();
}

// Ways of running a command that run it all the same: wrappers, groups, compound commands and
// nested shells. A refused command stays refused inside any of them.
void stays_refused_when_wrapped(const PolicyEngine& engine, std::string_view command) {
  // A command refused because it could not be taken apart within the limits may be taken apart
  // completely along another path once wrapped (segments seen once are not taken apart again),
  // and then need approval instead: only refusals of what was read count here.
  const PolicyDecision decision = engine.evaluate(command);
  if (command.empty() || decision.kind != PolicyDecision::Kind::Deny ||
      decision.message == "Blocked: Command nested too deeply to be judged")
    return;
  static constexpr std::string_view kPrefixes[] = {
      "sudo ",
      "sudo -u root ",
      "doas ",
      "env ",
      "env -i X=1 ",
      "/usr/bin/env ",
      "timeout 5 ",
      "nice -n 5 ",
      "ionice -c 3 ",
      "nohup ",
      "command ",
      "builtin ",
      "exec ",
      "time ",
      "stdbuf -oL ",
      "setsid ",
      "chroot / ",
      "busybox ",
      "Y=1 ",
      "! ",
      "2>/dev/null ",
      "&>/dev/null ",
      "flock x ",
      "setarch linux64 ",
      "valgrind -q ",
      "dbus-run-session ",
      "nsenter ",
      "ssh-agent ",
      "unshare --propagation private ",
      "setpriv --ruid 0 ",
      "strace -o /dev/null ",
      "strace --decode-pids pidns -o /dev/null ",
      "/lib64/ld-linux-x86-64.so.2 ",
      "perf stat -o /dev/null ",
      "cmake -E env ",
      "cmake -E env X=1 ",
      "gdb -batch --args ",
      "{fd}>/dev/null ",
      ">| x ",
      "2>|x ",
  };
  const std::string text(command);
  std::vector<std::string> forms;
  // The command word as bash passes it on, where that can be known; else as written.
  const std::string first = first_word_as_run(text);
  // A command that begins like an option is read as options by a wrapper or a shell, not run.
  const bool looks_like_option = text.front() == '-' || text.front() == '+' ||
                                 first.starts_with('-') || first.starts_with('+');
  // env (and sudo) read a first word that holds "=" once expanded as a variable to set, not as
  // the command (bash runs such a word as a command when it is no assignment as written, e.g.
  // ``a=b/rm).
  const bool word_sets_variable_for_env =
      text.substr(0, text.find_first_of(" \t\n")).find('=') != std::string::npos ||
      first.find('=') != std::string::npos;
  if (!looks_like_option) {
    for (std::string_view prefix : kPrefixes) {
      if (word_sets_variable_for_env &&
          (prefix.find("env ") != std::string_view::npos || prefix.starts_with("sudo ")))
        continue;
      forms.push_back(std::string(prefix) + text);
    }
  }
  const std::string quoted = velk::util::shell_single_quoted(text);
  if (!looks_like_option) {
    for (std::string_view shell :
         {"bash -c ", "sh -lc ", "bash -c -- ", "ksh -e -o pipefail -c ", "busybox sh -c "}) {
      forms.push_back(std::string(shell) + quoted);
      forms.push_back(std::string(shell) + quoted + " extra");
    }
  }
  forms.push_back("bash <<< " + quoted);
  if (!looks_like_option) forms.push_back("capsh -- -c " + quoted);
  if (!looks_like_option) {
    forms.push_back("script -qc " + quoted + " /dev/null");
    forms.push_back("flock x -c " + quoted);
    // A redirection glued to the command word, or taking its own words after it, is not part of
    // the command it runs.
    const std::size_t word_end = text.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./-");
    // After a reserved word a redirection is a syntax error, not part of a command.
    static constexpr std::string_view kReserved[] = {
        "case",     "coproc", "do", "done",   "elif", "else", "esac",  "fi",   "for",
        "function", "if",     "in", "select", "then", "time", "until", "while"};
    const std::string_view first = std::string_view(text).substr(0, word_end);
    const bool reserved =
        std::find(std::begin(kReserved), std::end(kReserved), first) != std::end(kReserved);
    // A word followed by `(` names a function being defined (or is a text bash refuses to
    // run): a redirection or a quote between the name and its `()` makes a syntax error, which
    // runs nothing at all, so neither form says anything about the command.
    const std::size_t after_word =
        word_end == std::string::npos ? word_end : text.find_first_not_of(" \t", word_end);
    const bool defines_function = after_word != std::string::npos && text[after_word] == '(';
    // Nor for a text that leaves a quote or a group open or closes one it never opened: the
    // shell refuses to run it at all.
    const bool balanced = velk::policy::closes_everything(text) &&
                          velk::policy::first_unmatched_close(text) == std::string_view::npos;
    if (word_end != std::string::npos && word_end > 0 && text[word_end] == ' ' && !reserved &&
        !defines_function && balanced) {
      for (std::string_view redirection : {">/dev/null", "&>/dev/null", " 2>&1", " >&2"}) {
        forms.push_back(text.substr(0, word_end) + std::string(redirection) +
                        text.substr(word_end));
      }
      // Quotes and empty substitutions inside the command word leave the word it names.
      if (word_end >= 2) {
        for (std::string_view piece : {"''", "\"\"", "``", "$()"})
          forms.push_back(text.substr(0, 1) + std::string(piece) + text.substr(1));
      }
    }
  }
  // A text that leaves a quote or a group open, or closes one it never opened, would take in or
  // break what closes the group around it (the shell refuses to run such a command at all).
  if (velk::policy::closes_everything(text) &&
      velk::policy::first_unmatched_close(text) == std::string_view::npos) {
    // Redirections after them belong to xargs and find, not to the command they run; so do
    // later lines, which the shell runs as commands of their own (the policy reads a line break
    // as an ordinary character of the segment, judging the text across it).
    if (!looks_like_option && text.find_first_of("<>\n") == std::string::npos) {
      for (std::string_view runner : {"xargs ", "xargs -n 1 "})
        forms.push_back(std::string(runner) + text);
      // find's -exec ends at a `;` word (`\;`, `';'`) and puts each path it finds in place of
      // `{}`: with either in the text it runs another command (or, with words after the end,
      // refuses to run at all).
      if (text.find(';') == std::string::npos && text.find("{}") == std::string::npos)
        forms.push_back("find . -exec " + text);
    }
    forms.push_back("(" + text + ")");
    forms.push_back("{ " + text + "; }");
    forms.push_back("if true; then " + text + "; fi");
    forms.push_back("if false; then :; else " + text + "; fi");
    forms.push_back("while true; do " + text + "; done");
    forms.push_back("for i in 1; do " + text + "; done");
    forms.push_back("case x in x) " + text + ";; esac");
    forms.push_back("f() { " + text + "; }");
    forms.push_back("f(){ " + text + "; }; f");
    forms.push_back("f()(" + text + "); f");
    forms.push_back("f ( ) { " + text + "; }");
    forms.push_back("function f() { " + text + "; }");
    forms.push_back("function f { " + text + "; }");
    forms.push_back("coproc N { " + text + "; }");
    forms.push_back("case x in x ) " + text + ";; esac");
    forms.push_back("for ((i=0;i<1;i++)) { " + text + "; }");
    forms.push_back("(( 1 )) && " + text);
  }
  for (const std::string& form : forms) {
    if (engine.evaluate(form).kind == PolicyDecision::Kind::Deny) continue;
    // A form that bash refuses to parse runs nothing, so it says nothing about the command.
    check(!bash_parses(form));
  }
}

// What the policy does not read whole never lets a command be allowed: a $'...' quote that makes
// a NUL refuses it, and a variable read as code set by a builtin, a subscript of names, a socket
// or another process's descriptor as a redirection target, brace lists that make too many words,
// a made word where a reader looks, or a setting of the session, added to any command bash runs,
// make it need approval at least.
void unread_parts_are_never_allowed(const PolicyEngine& engine, const std::string& text) {
  check(engine.evaluate("$'\\x00'" + text).kind == PolicyDecision::Kind::Deny);
  check(engine.evaluate("$'\\c@'" + text).kind == PolicyDecision::Kind::Deny);
  if (!velk::policy::closes_everything(text) ||
      velk::policy::first_unmatched_close(text) != std::string_view::npos)
    return;
  static constexpr std::string_view kBefore[] = {
      "printf -v PS4 x; ",
      "read PS4; ",
      "mapfile PS4; ",
      "for PS4 in x; do :; done; ",
      "declare -n r=PS4; ",
      "BASH_CMDS[x]=y; ",
      "a[x]=1; ",
      "HOME=. bash -lc :; ",
      "echo {1..9}{1..9}{1..9}{1..9}{1..9}; ",
      "printf -v $(echo PS4) x; ",
      "set -e; ",
  };
  static constexpr std::string_view kAfter[] = {
      " 1</dev/tcp/127.0.0.1/9", " >/dev/udp/127.0.0.1/9", " <//dev/./tcp/127.0.0.1/9",
      " 3</proc/1/fd/0",         " {fd}>/dev/null",        " 3<>x",
  };
  std::vector<std::string> forms;
  for (std::string_view before : kBefore) forms.push_back(std::string(before) + text);
  // A text that closes everything makes a syntax error of a ")" after it, unless its last line
  // ends in a comment: then what is added after it is part of the comment and runs nothing.
  if (!bash_parses(text + " )")) {
    for (std::string_view after : kAfter) forms.push_back(text + std::string(after));
  }
  for (const std::string& form : forms) {
    if (engine.evaluate(form).kind != PolicyDecision::Kind::Allow) continue;
    check(!bash_parses(form));
  }
}

}  // namespace

// One reading of a text answers for each of its words as walking that word alone does, the rest
// of the text from any of its words has the words that reading the rest alone gives, and a text
// joined from a head and such a rest has the words that reading it whole gives.
void one_reading_serves_every_word(std::string_view text) {
  using velk::policy::LineWords;
  constexpr std::size_t npos = std::string_view::npos;
  const LineWords line = velk::policy::read_line_words(text);
  check(line.words == velk::policy::command_line_words(text));
  const std::size_t first_close = velk::policy::first_unmatched_close(text);
  check(line.first_unmatched_close_from(text.data()) ==
        (first_close == npos ? nullptr : text.data() + first_close));
  std::deque<std::string> joined_texts;  // kept while the cache is, which knows texts by place
  velk::policy::LineWordsCache cache;
  std::size_t first = 0;
  cache.words_of(text, first);
  for (const std::string_view word : line.words) {
    check(line.first_unmatched_close_in(word) == velk::policy::first_unmatched_close(word));
    check(line.group_close(word) == velk::policy::group_close(word));
    const std::string_view rest(word.data(),
                                static_cast<std::size_t>(text.data() + text.size() - word.data()));
    const LineWords& shared = cache.words_of(rest, first);
    const std::vector<std::string_view> alone = velk::policy::command_line_words(rest);
    check(shared.words.size() - first == alone.size());
    for (std::size_t k = 0; k < alone.size(); ++k)
      check(shared.words[first + k].data() == alone[k].data() &&
            shared.words[first + k].size() == alone[k].size());
    const std::size_t rest_close = velk::policy::first_unmatched_close(rest);
    check(shared.first_unmatched_close_from(rest.data()) ==
          (rest_close == npos ? nullptr : rest.data() + rest_close));
    // The text before the word as a head joined to the rest (as env -S joins its string to the
    // words after it) reads as a whole.
    const std::string_view head =
        text.substr(0, static_cast<std::size_t>(word.data() - text.data()));
    const std::string& joined =
        joined_texts.emplace_back(std::string(head) + " " + std::string(rest));
    cache.add_joined(joined, head.size(), rest);
    const LineWords& kept = cache.words_of(joined, first);
    const LineWords whole = velk::policy::read_line_words(joined);
    check(first == 0 && kept.words.size() == whole.words.size());
    for (std::size_t k = 0; k < whole.words.size(); ++k) {
      check(kept.words[k].data() == whole.words[k].data() &&
            kept.words[k].size() == whole.words[k].size());
      check(kept.group_close(whole.words[k]) == velk::policy::group_close(whole.words[k]));
      check(kept.first_unmatched_close_in(whole.words[k]) ==
            velk::policy::first_unmatched_close(whole.words[k]));
    }
    check(kept.first_unmatched_close_from(joined.data()) ==
          whole.first_unmatched_close_from(joined.data()));
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string command(reinterpret_cast<const char*>(data), size);

  check_decision(listed_engine().evaluate(command));
  const PolicyDecision open = open_engine().evaluate(command);
  check_decision(open);
  // With no deny globs only a built-in block refuses.
  if (open.kind == PolicyDecision::Kind::Deny) check(open.message.starts_with("Blocked: "));

  if (!velk::util::is_valid_utf8(command)) return 0;
  const std::string_view whole = velk::util::trim_white_space(command);
  const velk::policy::CollectedSegments collected = velk::policy::collect_segments(whole);
  check(collected.readings.size() == collected.segments.size());
  for (std::string_view segment : collected.segments) {
    check(piece_of(segment, whole) ||
          std::any_of(collected.texts.begin(), collected.texts.end(),
                      [&](const std::string& text) { return piece_of(segment, text); }));
    velk::policy::check_builtin_blocks(segment);
  }
  if (size <= 2048) {
    stays_refused_when_wrapped(listed_engine(), whole);
    stays_refused_when_wrapped(open_engine(), whole);
    unread_parts_are_never_allowed(open_engine(), std::string(whole));
  }
  velk::policy::parse_command_words(command);
  if (size <= 1024) one_reading_serves_every_word(command);

  if (size <= 4096) {
    const std::string lower = velk::util::to_lower_full(command);
    check(velk::policy::mounts_sensitive_host_path(lower) ==
          mount_reference::names_a_sensitive_path(lower));

    static const re2::RE2 reference(velk::policy::shell_wrapper_pattern(), [] {
      re2::RE2::Options options;
      options.set_log_errors(false);
      return options;
    }());
    re2::StringPiece expected;
    const bool matched = re2::RE2::PartialMatch(command, reference, &expected);
    const auto got = velk::policy::shell_wrapper_capture(command);
    check(matched == got.has_value());
    if (matched) check(expected.data() == got->data() && expected.size() == got->size());
  }
  return 0;
}
