#include "policy/command_reading.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "policy/shell_segments.hpp"

namespace velk::policy {
namespace {

TEST(ShellWords, SplitAsTheShellReadsThem) {
  struct Case {
    std::string text;
    std::vector<std::string_view> words;
  };
  const Case cases[] = {
      {"a  \t b", {"a", "b"}},
      {"echo \"a b\" 'c d' $(e f) `g h` (i j) k\\ l",
       {"echo", "\"a b\"", "'c d'", "$(e f)", "`g h`", "(i j)", "k\\ l"}},
      {"bash<<<'x y'", {"bash", "<<<", "'x y'"}},
      {"a>b 2>>c <d", {"a", ">", "b", "2>>", "c", "<", "d"}},
      {"x2>y", {"x2", ">", "y"}},  // digits only make a descriptor when they stand alone
      {"{fd}>x a {b}", {"{fd}>", "x", "a", "{b}"}},  // so does a {NAME} before an operator
      {"a >|b 2>| c", {"a", ">|", "b", "2>|", "c"}},
      {"cat <(ls -l) >(wc)", {"cat", "<(ls -l)", ">(wc)"}},
      {"X=1 'Y'=2 cmd", {"X=1", "'Y'=2", "cmd"}},
      {"first line\nsecond line", {"first", "line"}},
      {"echo 'a\nb' c", {"echo", "'a\nb'", "c"}},  // a quoted line break is part of the word
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(command_line_words(c.text), c.words) << c.text;
}

// A reading of a text is shared by the rest of it from any word, and answers for each word as
// walking the word alone would: the shell reads on from a word as it reads a text that begins
// there.
TEST(ShellWords, OneReadingServesEveryWord) {
  constexpr std::size_t npos = std::string_view::npos;
  for (const std::string text :
       {"(a) b)c", "f() { x; } 2>(y) >&() ()z", "case x in a) b;; esac", "x>()y (\"(\") ')' )",
        "echo $(a)b ) `c)` \\) (d e", "a\nb) (c)", "env -S 'a b' c) (d)(e)"}) {
    const LineWords line = read_line_words(text);
    EXPECT_EQ(line.words, command_line_words(text)) << text;
    std::deque<std::string> kept_texts;
    LineWordsCache cache;
    std::size_t first = 0;
    cache.words_of(text, first);
    for (const std::string_view word : line.words) {
      EXPECT_EQ(line.first_unmatched_close_in(word), first_unmatched_close(word)) << word;
      EXPECT_EQ(line.group_close(word), group_close(word)) << word;
      const std::string_view rest(word.data(), text.data() + text.size() - word.data());
      const LineWords& shared = cache.words_of(rest, first);
      EXPECT_EQ(std::vector<std::string_view>(shared.words.begin() + first, shared.words.end()),
                command_line_words(rest))
          << rest;
      const std::size_t close = first_unmatched_close(rest);
      EXPECT_EQ(shared.first_unmatched_close_from(rest.data()),
                close == npos ? nullptr : rest.data() + close)
          << rest;
      // A text made of a head, a space and this rest (as env -S makes one) reads as a whole.
      for (const std::string_view head : {"a 'b c' (d)e)", "x\nb", "'open", "a\\", "$(x"}) {
        // Kept while the cache is: it knows texts by where they lie.
        const std::string& joined =
            kept_texts.emplace_back(std::string(head) + " " + std::string(rest));
        cache.add_joined(joined, head.size(), rest);
        const LineWords& kept = cache.words_of(joined, first);
        const LineWords whole = read_line_words(joined);
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(kept.words, whole.words) << joined;
        for (std::size_t k = 0; k < whole.words.size() && k < kept.words.size(); ++k) {
          EXPECT_EQ(kept.words[k].data(), whole.words[k].data()) << joined;
          EXPECT_EQ(kept.group_close(whole.words[k]), group_close(whole.words[k])) << joined;
          EXPECT_EQ(kept.first_unmatched_close_in(whole.words[k]),
                    first_unmatched_close(whole.words[k]))
              << joined;
        }
        EXPECT_EQ(kept.first_unmatched_close_from(joined.data()),
                  whole.first_unmatched_close_from(joined.data()))
            << joined;
      }
    }
  }
}

TEST(ShellWords, UnquoteAsTheShellPassesThemOn) {
  struct Case {
    std::string raw;
    std::string text;
    bool expands;
  };
  const Case cases[] = {
      {"r\\m", "rm", false},
      {"'a b'", "a b", false},
      {"\"a\\\"b\\$c\\x\"", "a\"b$c\\x", false},  // only some escapes count in double quotes
      {"a'b'\"c\"d", "abcd", false},
      {"$'a\\nb\\t\\\\\\''", "a\nb\t\\'", false},
      {"$'\\x72\\155'", "rm", false},
      {"$\"x\"", "x", false},
      {"'$HOME'", "$HOME", false},
      {"$HOME/x", "$HOME/x", true},
      {"a$(b c)d", "a$(b c)d", true},
      {"`b`", "`b`", true},
      {"ab\\\ncd", "abcd", false},  // an escaped line break joins the lines
      {"trailing\\", "trailing\\", false},
      {"'unclosed", "unclosed", false},
      // A substitution of nothing gives nothing; one of something may give anything.
      {"--recu``rsive", "--recursive", false},
      {"-r$( )f", "-rf", false},
      {"\"-r` `f\"", "-rf", false},
      {"-r`:`f", "-r`:`f", true},
      {"$(())", "$(())", true},  // arithmetic, not a substitution
  };
  for (const Case& c : cases) {
    const ShellWord word = read_shell_word(c.raw);
    EXPECT_EQ(word.spelled_for_refusals(), c.text) << c.raw;
    const bool expands =
        word.made_by() == MadeBy::substitution || word.made_by() == MadeBy::parameter;
    EXPECT_EQ(expands, c.expands) << c.raw;
    // Only a literal word gives its text.
    EXPECT_EQ(word.literal().has_value(), !expands) << c.raw;
  }
  // Patterns and brace lists the shell expands, unless quoted or escaped.
  const std::pair<std::string, bool> patterns[] = {
      {"r?", true},      {"*", true},     {"[ab]", true},     {"{a,b}", true},
      {"x{1..3}", true}, {"'r?'", false}, {"\\*", false},     {"\"[a]\"", false},
      {"{a}", false},    {"{}", false},   {"'{'a,b}", false},
  };
  for (const auto& [raw, pattern] : patterns)
    EXPECT_EQ(read_shell_word(raw).made_by() == MadeBy::pattern, pattern) << raw;
}

// $'...' quotes decoded as bash decodes them, escapes that run into the closing quote included.
TEST(ShellWords, AnsiCQuotesDecodeAsTheShellDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"$'\\c'", "\\c"},  // \c at the end stays; the quote still closes
      {"$'\\c'$'; \\x72\\x6d'", "\\c; rm"},
      {"$'\\ca\\cZ\\c?\\c\\\\'", "\x01\x1a\x7f\x1c"},
      {"$'\\q\\z'", "\\q\\z"},  // an unknown escape keeps its backslash
      {"$'\\x{41}\\x{4142}\\x{41'", "ABA"},
      {"$'\\xg\\ug\\Ug'", "\\xg\\ug\\Ug"},
      {"$'\\101\\1011\\7'", "AA1\a"},
      {"$'\\u00e9\\U0001F600\\u41'", "\u00e9\U0001F600A"},
      {"$'\\xff'", "\uFFFD"},  // not UTF-8: read as one character
      {"$'\\''x", "'x"},
      {"$'a", "a"},  // unclosed: to the end
  };
  for (const auto& [raw, text] : cases) EXPECT_EQ(read_shell_word(raw).literal(), text) << raw;
}

struct BashOutput {
  std::string output;
  bool started = false;
  int status = -1;  // as pclose gives it
};

// What bash prints for a script of one `printf '%s\\0' WORD` line per word, each line ending in
// `line_end`: the words as bash passes them on, each ended by a NUL.
BashOutput printed_by_bash(const std::string& name, const std::vector<std::string>& words,
                           const std::string& line_end) {
  const std::filesystem::path script =
      std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()));
  {
    std::ofstream out(script, std::ios::binary);
    for (const std::string& word : words) out << "printf '%s\\0' " << word << line_end;
  }
  const std::string command = "LC_ALL=C.UTF-8 bash --norc --noprofile " + script.string();
  BashOutput printed;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe != nullptr) {
    printed.started = true;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      printed.output.append(buffer, got);
    printed.status = ::pclose(pipe);
  }
  std::filesystem::remove(script);
  return printed;
}

// Random words of quotes, escapes and $'...' quotes, read by the word reader and by real bash
// (printf '%s\0' of each): both give the same text.
TEST(ShellWords, RandomWordsReadAsBashReadsThem) {
  std::mt19937 random(44);
  const auto pick = [&](std::string_view from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  const auto chance = [&](int in) { return std::uniform_int_distribution<int>(0, in - 1)(random); };
  const std::string_view plain = "abcxyzABZ019-_./=:,@%+";
  const std::string_view hex = "0123456789abcdefABCDEF";
  const auto ansi_c_piece = [&]() -> std::string {
    static const char* const fixed[] = {
        "\\n",  "\\t",   "\\a",  "\\b",  "\\e",  "\\E",   "\\f",  "\\v",  "\\r",  "\\\\",
        "\\'",  "\\\"",  "\\?",  "\\q",  "\\z",  "\\c",   "\\c?", "\\cA", "\\cz", "\\c\\\\",
        "\\c[", "\\c\\", "\\xg", "\\ug", "\\Ug", "\\x{}", "\\c'", " ",    "'"};
    switch (chance(6)) {
      case 0:
        return fixed[chance(static_cast<int>(std::size(fixed)))];
      case 1: {  // a byte below 0x80 by hex, plain or in braces
        std::string piece = chance(2) ? "\\x{" : "\\x";
        piece += pick("01234567");
        if (chance(2)) piece += pick(hex);
        if (piece[2] == '{') piece += '}';  // else the digits after it would count too
        return piece;
      }
      case 2: {  // a byte below 0x80 by octal
        std::string piece = "\\";
        piece += pick("01");
        for (int k = chance(3); k > 0; --k) piece += pick("01234567");
        return piece;
      }
      case 3: {  // a character by code point: all its digits, or fewer before a non-digit
        static const char* const points[] = {"\\u0041",     "\\u00e9", "\\u20AC", "\\U0001F600",
                                             "\\U00000072", "\\u6d",   "\\U41g"};
        return points[chance(static_cast<int>(std::size(points)))];
      }
      default:
        return std::string(1, pick(plain));
    }
  };
  const auto piece = [&]() -> std::string {
    switch (chance(6)) {
      case 0: {
        std::string q = "'";
        for (int k = chance(4); k > 0; --k) q += pick("ab \\\"$`");
        return q + "'";
      }
      case 1: {
        std::string q = "\"";
        for (int k = chance(4); k > 0; --k) {
          q += chance(3) ? std::string(1, pick("ab '")) : std::string("\\") + pick("\"\\$`an");
        }
        return q + "\"";
      }
      case 2:
        return std::string("\\") + pick("ab'\" \\;&|<>()$`");
      case 3:
      case 4: {
        std::string q = "$'";
        for (int k = chance(5); k > 0; --k) q += ansi_c_piece();
        return q + "'";
      }
      default:
        return std::string(1, pick(plain));
    }
  };
  std::vector<std::string> words;
  while (words.size() < 3000) {
    std::string word;
    for (int k = 1 + chance(4); k > 0; --k) word += piece();
    // The policy refuses a word with a NUL outright, and the shell cuts it there.
    if (ansi_c_yields_nul(word) || !closes_everything(word)) continue;
    words.push_back(std::move(word));
  }
  const BashOutput printed = printed_by_bash("velk-words-", words, "\n");
  ASSERT_TRUE(printed.started);
  ASSERT_EQ(printed.status, 0);
  const std::string& output = printed.output;
  std::vector<std::string> given;
  for (std::size_t start = 0, end; (end = output.find('\0', start)) != std::string::npos;
       start = end + 1)
    given.push_back(output.substr(start, end - start));
  ASSERT_EQ(given.size(), words.size());
  for (std::size_t k = 0; k < words.size(); ++k) {
    const ShellWord word = read_shell_word(words[k]);
    ASSERT_TRUE(word.is_literal()) << words[k];
    EXPECT_EQ(word.literal(), given[k]) << words[k];
  }
}

// Brace lists and sequences, written and random, expanded here and by real bash: the same words
// in the same order (each word here read as the shell then reads it).
TEST(ShellWords, BraceListsExpandAsBashExpandsThem) {
  std::vector<std::string> words = {
      "{a,b}",       "x{a,b}y",   "{a,{b,c}}",    "{a,b}{c,d}",   "{-exec,sh}",    "{PA,}TH",
      "{,x}",        "{a}",       "{}",           "a{b,c",        "{1..3}",        "{3..1}",
      "{01..10..3}", "{a..e..2}", "{-2..2}",      "{a..c}{1..2}", "'{a,b}'",       "\\{a,b}",
      "{a\\,b,c}",   "{'a,b',c}", "{a,'b c'}",    "\"{\"a,b}",    "{a}b,c}",       "{a,b}}",
      "{{a,b}",      "${x}{a,b}", "{a,$'\\x41'}", "{1..3..0}",    "{a..Z}",        "{1..a}",
      "{,}",         "{a,,b}",    "x{..}y",       "{a..b..}",     "{$(echo a),b}", "{a,b,}",
      "{,a}",        "{a,}",      "{,{,}}",       "{~,a}",        "{a,\"\"}",
  };
  std::mt19937 random(45);
  const char* const pieces[] = {"{", "}", ",", "..", "a", "b", "1", "-", "'x,y'", "\\,", "\"z\""};
  for (int w = 0; w < 400; ++w) {
    std::string word;
    for (int k = 0; k < 1 + static_cast<int>(random() % 8); ++k) word += pieces[random() % 11];
    if (closes_everything(word)) words.push_back(word);
  }
  const BashOutput printed = printed_by_bash("velk-braces-", words, "; printf '\\1'\n");
  ASSERT_TRUE(printed.started);
  const std::string& output = printed.output;
  std::vector<std::vector<std::string>> given(1);
  for (std::size_t start = 0; start < output.size();) {
    if (output[start] == '\1') {
      given.emplace_back();
      ++start;
      continue;
    }
    const std::size_t end = output.find('\0', start);
    ASSERT_NE(end, std::string::npos);
    given.back().push_back(output.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_GE(given.size(), words.size());
  for (std::size_t k = 0; k < words.size(); ++k) {
    std::size_t word_budget = kBraceWordLimit;
    std::size_t byte_budget = kBraceByteLimit;
    const auto made = expand_braces(words[k], word_budget, byte_budget);
    if (!made) continue;  // a sequence this reading does not spell, which needs approval
    std::vector<std::string> read;
    bool literal = true;
    const char* home = std::getenv("HOME");
    for (const std::string& raw : *made) {
      const ShellWord word = read_shell_word(raw);
      literal = literal && word.is_literal();
      std::string text = word.spelled_for_refusals();
      // bash expands a tilde that begins a made word, as it does a written one.
      if (home != nullptr && (raw == "~" || raw.starts_with("~/"))) text = home + raw.substr(1);
      read.push_back(std::move(text));
    }
    // printf with no word at all prints its format once, with an empty argument.
    if (read.empty()) read.emplace_back();
    if (literal) {
      EXPECT_EQ(read, given[k]) << words[k];
    } else {
      EXPECT_EQ(read.size(), given[k].size())
          << words[k];  // what a substitution gives is not known
    }
  }
}

struct ReadingCase {
  std::string segment;
  std::string view = {};  // a spelling the reading must hold; empty when none is expected
  std::vector<std::string> further = {};
  bool needs_approval = false;
};

void expect_readings(const std::vector<ReadingCase>& cases) {
  for (const ReadingCase& c : cases) {
    std::deque<std::string> texts;
    const CommandReading reading = read_command(c.segment, texts);
    if (!c.view.empty()) {
      EXPECT_NE(std::find(reading.views.begin(), reading.views.end(), c.view), reading.views.end())
          << c.segment << " lacks the spelling " << c.view;
    }
    EXPECT_EQ(std::vector<std::string>(reading.further.begin(), reading.further.end()), c.further)
        << c.segment;
    EXPECT_EQ(reading.needs_approval, c.needs_approval) << c.segment;
    EXPECT_FALSE(reading.too_deep) << c.segment;
  }
}

TEST(CommandReading, WrappersAndSpellingsAreSeenThrough) {
  // (rm removes what it is given: ~, a folder the shell puts in place, is a path it cannot judge.)
  expect_readings({
      {"sudo -u root rm -rf ~", "rm -rf ~", {}, true},
      {"sudo -Eu root -- rm x", "rm x"},
      {"sudo --user=root --preserve-env rm x", "rm x"},
      {"env -i A=1 B='x y' /bin/rm -rf ~", "rm -rf ~", {}, true},
      {"env -u HOME --chdir /tmp - rm x", "rm x"},
      {"env -S 'rm -rf ~' more", "rm -rf ~ more", {}, true},
      {"timeout -k 5 --signal=KILL 10s rm x", "rm x"},
      {"nice -n19 ionice -c 3 nohup rm x", "rm x"},
      {"nice -5 rm x", "rm x"},
      {"stdbuf -o L -e0 rm x", "rm x"},
      {"exec -a name rm x", "rm x"},
      {"command -p -- rm x", "rm x"},
      {"builtin eval x", "eval x", {}, true},
      {"time -p rm x", "rm x"},
      {"chroot --userspec=a:b /srv rm x", "rm x"},
      {"setsid -f doas -u x rm x", "rm x"},
      {"busybox rm x", "rm x"},
      {"sudo sudo rm x", "sudo rm x"},  // every step is a spelling
      {"! X=1 Y[2]=3 Z+=4 2>/dev/null rm x", "rm x"},
      {"r\\m  -rf\t~", "rm -rf ~", {}, true},
      {"'/usr/bin/rm' -rf ~", "rm -rf ~", {}, true},
      {"/usr/bin/rm  -rf ~",
       "/usr/bin/rm -rf ~",
       {},
       true},  // the directory kept, space normalised
      {"./rm x", "rm x"},
      {"$'\\x72m' -rf ~", "rm -rf ~", {}, true},
      // As the program receives its arguments, and with the redirections last: the shell sets
      // them up wherever they stand.
      {"rm '-rf' \"~\"", "rm -rf ~"},
      {"rm -r''f 2>/dev/null ~", "rm -rf ~", {}, true},
      {"rm>/dev/null -rf <x", "rm -rf > /dev/null < x"},
      {"rm -rf 2>x 'a b'", "rm -rf 'a b' 2> x"},
      {"nice rm x\n: /", "rm x\n: /"},  // the later lines kept with the spelling
      {"X=1", ""},
      {"sudo", ""},
      {"nice -n", ""},
  });
}

TEST(CommandReading, NestedShellsAndWhatTheyRead) {
  expect_readings({
      {"bash -lc 'a; b'", "", {"a; b"}},
      {"sh -e -o pipefail -c -- \"echo \\\"hi\\\"\" zero one", "", {"echo \"hi\""}},
      // After a -c right after the name, the rest of the line is read as written too.
      {"bash -c rm\\ -rf\\ ~", "", {"rm -rf ~", "rm\\ -rf\\ ~"}},
      {"bash>/dev/null -c -x 'rm ~'", "", {"rm ~", "-x 'rm ~'"}},
      {"/bin/dash -xc 'ls'", "", {"ls"}},
      {"ksh +o posix -c ls", "", {"ls"}},
      {"busybox sh -c ls", "sh -c ls", {"ls"}},
      {"sudo -u x bash -c 'ls'", "bash -c 'ls'", {"ls"}},
      {"bash -c", "", {}},
      {"bash -c ''", "", {}},
      {"bash", "", {}, true},
      {"sh -s arg", "", {}, true},
      {"bash -x < script.sh", "", {}, true},
      {"bash script.sh", "", {}, true},  // the script is not in the text
      {"bash /dev/stdin <<< ls", "", {"ls"}, true},
      {"bash <(echo ls)", "", {}, true},
      {"bash <<< 'ls -la'", "", {"ls -la"}, true},
      {"bash -s <<<\"ls\"", "", {"ls"}, true},
      {"bash <<EOF", "", {}, true},
      {"su -c 'rm x' root", "", {"rm x"}},
      {"su - root -s /bin/sh --command=ls", "", {"ls"}},
      {"runuser -u nobody -lc ls", "", {"ls"}},
      {"su -", "", {}, true},
      {"sudo -i", "", {}, true},
      {"sudo -s ls", "ls", {}},
  });
}

TEST(CommandReading, FindAndXargsRunTheirCommand) {
  expect_readings({
      {"find . -name x -exec rm {} \\; -execdir cat {} +", "", {"rm {}", "cat {}"}},
      {"find . -ok rm -i {} ';'", "", {"rm -i {}"}},
      {"find . -exec grep + {} \\;", "", {"grep + {}"}},  // + ends it only after {}
      {"find . -okdir sh -c 'x' {} \";\"", "", {"sh -c 'x' {}"}},
      {"find . -exec", "", {}},
      {"find . -delete", "", {}},
      {"xargs -0 -n1 rm -f", "", {"rm -f {}"}},
      {"xargs -I % mv % /tmp", "", {"mv % /tmp"}},
      {"xargs --max-args 2 -P4 rm <<< x", "", {"rm {}"}},
      {"xargs", "", {}},
  });
}

TEST(CommandReading, GroupsAndCompoundCommandsHaveBodies) {
  expect_readings({
      {"{ ls", "", {"ls"}},
      {"then rm x", "", {"rm x"}},
      {"elif ! rm x", "", {"! rm x"}},
      {"do rm x", "", {"rm x"}},
      {"while rm x", "", {"rm x"}},
      {"} > out", "", {"> out"}},
      {"fi", "", {}},
      {"(ls -la; rm x)", "", {"ls -la; rm x"}},
      {"(ls) >out", "", {"ls", ">out"}},
      {"(unclosed ls", "", {"unclosed ls"}},
      {"case $x in a) ls", "", {"ls", "a) ls"}},
      {"case x in x ) rm x", "", {"rm x", "x ) rm x"}},
      {"x ) rm x", "", {"rm x"}},
      {"a|b) rm x", "", {"rm x"}},
      {"*) rm x", "", {"rm x"}},
      {"(a) rm x", "", {"a", "rm x"}},
      {"f() { ls", "", {"{ ls"}},
      {"f () (ls)", "", {"(ls)"}},
      {"function f { ls", "", {"{ ls"}},
      {"f(){ ls", "", {"{ ls"}},
      {"f()(ls)", "", {"(ls)"}},
      {"f ( ) { ls", "", {"{ ls"}},
      {"f( ){ ls", "", {"{ ls"}},
      {"function f() { ls", "", {"{ ls"}},
      {"function f(){ ls", "", {"{ ls"}},
      {"function f ( ls )", "", {"( ls )"}},
      {"for i in a b", "", {}},
      {"for ((i=0;i<1;i++)) { ls", "", {"{ ls"}, true},
      {"coproc rm x", "", {"rm x", "x"}},
      {"coproc N { ls", "", {"N { ls", "{ ls"}},
      {"echo (x)", "", {}, true},  // not at the command word: a syntax error bash refuses
      {"time (ls)", "", {"ls"}},
      {"if (ls)", "", {"(ls)"}},
  });
}

TEST(CommandReading, LaunchersRunTheirCommand) {
  expect_readings({
      {"flock -w 5 lock -c 'rm x'", "", {"rm x"}},
      {"flock lock rm x", "rm x"},
      {"flock lock sh -c -- 'rm x'",
       "sh -c -- 'rm x'",
       {"rm x", "-- 'rm x'"}},  // -c is the shell's
      {"script -qc 'rm x' /dev/null", "", {"rm x"}},
      {"script out.log --command='rm x'", "", {"rm x"}},
      {"script -q out.log", "", {}, true},  // a shell on standard input
      {"sg wheel -c 'rm x'", "", {"rm x"}},
      {"sg wheel rm x", "rm x"},
      {"setarch linux64 -R rm x", "rm x"},
      {"valgrind --tool=memcheck -q rm x", "rm x"},
      {"dbus-run-session -- rm x", "rm x"},
      {"nsenter -t 5 -m rm x", "rm x"},
  });
}

TEST(CommandReading, WhatCannotBeReadNeedsApproval) {
  expect_readings({
      {"touch>/dev/null M", "touch M"},
      {"touch 2>&1 M", "touch M"},
      {"trap 'ls' ERR", "", {}, true},
      {"hash -p /bin/ls l", "", {}, true},
      {"hash -r", "", {}, false},
      {"alias l=ls", "", {}, true},
      {"PS4='$(ls)' x", "", {}, true},
      {"export BASH_ENV=x", "", {}, true},
      {"env 'BASH_FUNC_x%%=() { :; }' ls", "", {}, true},
      {"declare -i x", "", {}, true},
      {"mapfile -C cb a", "", {}, true},
      {"echo $[ 'a[$(ls)]' ]", "", {}, true},
      {"echo $((x))", "", {}, true},
      {"echo $((1+2))", "", {}, false},
      {"unset 'a[$(ls)]'", "", {}, true},
      {"[[ x -eq 1 ]]", "", {}, true},
      {"echo hi > $f", "", {}, true},
      {"echo hi > ~/x", "", {}, true},
      {"$(echo rm) -rf ~", "", {}, true},
      {"`which rm` x", "", {}, true},
      {"$CMD x", "", {}, true},
      {"eval x", "", {}, true},
      {"\\eval x", "", {}, true},
      {"EVAL x", "", {}, true},
      {"source x.sh", "", {}, true},
      {". x.sh", "", {}, true},
      {"command . x.sh", "", {}, true},
      {"echo $(rm x)", "", {}, false},  // an argument, not the command word
      {"/bin/r? -rf ~", "", {}, true},
      {"/usr/bin/[r]m x", "", {}, true},
      // Brace lists are bash's own expansion of the text: their words are read.
      {"{rm,-rf,~}", "rm -rf ~", {}, true},
      {"r{m,} x", "rm r x"},
      {"{a..c}", "a b c"},
      {"{a..c}{1..100000}", "", {}, true},  // past the bound
      {"'/bin/r?' x", "", {}, false},       // quoted: a name, not a pattern
      {"[ -f x ]", "", {}, false},
      {"[[ -f x ]]", "", {}, false},
      {"echo *.txt", "", {}, false},
      // Redirections on every descriptor and with every operator, read targets too.
      {"cat < notes.txt", "", {}, false},
      {"cat 0</dev/tcp/h/1", "", {}, true},
      {"cat 1<//dev/./tcp/h/1", "", {}, true},
      {"cat <>x", "", {}, true},
      {"cat {fd}<x", "", {}, true},
      {"cat </proc/1/fd/3", "", {}, true},
      {"cat </proc/self/fd/3", "", {}, false},
      {"cat <&3", "", {}, true},  // a descriptor beyond the standard three
      {"cat <&0 2>&1 >&2 3>&-", "", {}, false},
      // Variables set by name, and subscripts evaluated as arithmetic.
      {"printf -v PS4 x", "", {}, true},
      {"printf -v line x", "", {}, false},
      {"read -r a PROMPT_COMMAND", "", {}, true},
      {"read -r line", "", {}, false},
      {"read -a BASH_CMDS", "", {}, true},
      {"mapfile -t ENV", "", {}, true},
      {"getopts ab PS1", "", {}, true},
      {"for HOME in x", "", {}, true},
      {"declare -n r=x", "", {}, true},
      {"export PATH", "", {}, true},  // its attributes, without a value
      {"export -p PATH", "", {}, false},
      {"export x", "", {}, false},
      {"a[0]=1", "", {}, false},
      {"a[i]=1", "", {}, true},
      {"echo {1..3}", "echo 1 2 3"},
      {"echo {a,b}", "echo a b"},
      {"getopts ab x", "", {}, true},  // getopts moves OPTIND, a setting of the session
  });
}

TEST(CommandReading, WrapperOptionsTheTableDoesNotNameAreReadBothWays) {
  const auto views = [](std::string_view segment) {
    std::deque<std::string> texts;
    return read_command(segment, texts).views;
  };
  const auto has = [](const std::vector<std::string>& all, std::string_view view) {
    return std::find(all.begin(), all.end(), view) != all.end();
  };
  // The option may take the next word, or be a flag: both commands are seen.
  EXPECT_TRUE(has(views("strace --unknown x touch M"), "touch M"));
  EXPECT_TRUE(has(views("strace --unknown x touch M"), "x touch M"));
  // A value given with "=" is the option's own.
  EXPECT_FALSE(has(views("strace --unknown=x touch M"), "x touch M"));
  // perf's letters differ between its subcommands.
  EXPECT_TRUE(has(views("perf record -c 1 touch M"), "touch M"));
  EXPECT_TRUE(has(views("ssh-agent -t 5 touch M"), "touch M"));
  EXPECT_TRUE(has(views("/lib64/ld-linux-x86-64.so.2 --argv0 x /usr/bin/touch M"), "touch M"));
}

TEST(CommandReading, StackedWrappersStopAtTheLimit) {
  const auto stacked = [](int wrappers) {
    std::string segment;
    for (int i = 0; i < wrappers; ++i) segment += "nice ";
    return segment + "ls";
  };
  std::deque<std::string> texts;
  EXPECT_FALSE(read_command(stacked(kWrapperLimit - 1), texts).too_deep);
  EXPECT_TRUE(read_command(stacked(kWrapperLimit), texts).too_deep);
}

}  // namespace
}  // namespace velk::policy
