// Judging hostile shell commands of 64 KiB and of 1 MB: deep nesting of quotes, $( and bash -c,
// unclosed substitutions, many segments, stacked wrappers, groups and compound bodies, find -exec
// and xargs chains, function definitions, redirection ampersands, case arms, launchers,
// redirections among the words and empty substitutions, many redirected segments, many written
// paths, arithmetic left open, split strings around nested shells, positional parameters deep in
// nested shells, bash -c " and xargs and $(( repeated, brace lists flat and nested. Each must be
// judged in well under 100 ms at 64 KiB, and in under 0.5 s at 1 MiB.

#include <benchmark/benchmark.h>

#include <string>

#include "policy/policy_engine.hpp"

namespace {

std::size_t kSize = 64 * 1024;  // the size of the shape being built

std::string repeat_to_size(std::string_view unit, std::string_view tail = {}) {
  std::string text;
  while (text.size() + unit.size() + tail.size() <= kSize) text += unit;
  text += tail;
  return text;
}

// bash -c "$(sh -c '$(bash -c "... nested to the end, then every substitution closed.
std::string nested_shells_and_substitutions() {
  std::string open;
  std::string close;
  const std::string_view units[] = {"bash -c \"$(", "sh -c '$(", "zsh -c \\\"`"};
  for (std::size_t i = 0; open.size() + close.size() + 16 < kSize; ++i) {
    open += units[i % 3];
    close.insert(0, i % 3 == 2 ? "`\\\"" : i % 3 == 1 ? ")'" : ")\"");
  }
  return open + "rm -rf x" + close;
}

std::string build(int shape) {
  switch (shape) {
    case 0:
      return nested_shells_and_substitutions();
    case 1:
      return repeat_to_size("$(");  // never closed
    case 2:
      return repeat_to_size("echo $(ls -la) `id`; ");  // many segments and substitutions
    case 3:
      return repeat_to_size("\"'\\\"$'\\''(<(");  // quotes of every kind, unbalanced
    case 4:
      return repeat_to_size("bash -c ");  // one nested shell per level
    case 5:
      return repeat_to_size("(", "rm -rf x") + std::string(kSize / 2, ')');
    case 6:
      return repeat_to_size("docker -v -v=--mount source=/etc,");
    case 7:
      return "docker " + repeat_to_size("-v=\u00E9--mount=a,");  // option values overlap
    case 8:
      return repeat_to_size("echo \"$(`$'\\'' (<(a; ");  // contexts opened, never closed
    case 9:
      return repeat_to_size("sudo -u root ", "rm -rf x");  // wrappers stacked
    case 10:
      return repeat_to_size("env -i X=1 timeout 5 nice -n 1 ", "rm -rf x");
    case 11:
      return repeat_to_size("{ ", "rm -rf x");  // groups opened, never closed
    case 12:
      return repeat_to_size("find . -exec ", "rm -rf x");
    case 13:
      return repeat_to_size("xargs -n 1 ", "rm -rf x");
    case 14:
      return repeat_to_size("r\\m '-rf' \"~\" $'x' ");  // quoted and escaped words
    case 15:
      return repeat_to_size("bash -lc 'if true; then ");  // nested shells and compound bodies
    case 16:
      return repeat_to_size("bash <<< ");  // here-strings into shells
    case 17:
      return repeat_to_size("f(){ g()(", "rm -rf x");  // function definitions in definitions
    case 18:
      return repeat_to_size("rm 2>&1 -rf&>x ");  // redirection ampersands
    case 19:
      return repeat_to_size("case x in x ) $[ 'a[$(");  // case arms, arithmetic, subscripts
    case 20:
      return repeat_to_size("flock x script -qc 'setarch linux64 ");  // launchers
    case 21:
      // Redirections among the words, empty substitutions in them, behind stacked wrappers.
      return repeat_to_size("sudo>x nice 2>y -n 1 ", "rm>x -r``f '-f' 2>y <z $() ");
    case 22:
      return repeat_to_size("rm>x -r``f '-f' 2>y <z $() ");
    case 23:
      return repeat_to_size("x>&1;");  // many segments, each split again at its ampersand
    case 25:
      return "echo " + repeat_to_size("$((1+");  // arithmetic opened, never closed
    case 26:
      return repeat_to_size("env -S 'bash -c ");  // split strings around nested shells
    case 27:
      return repeat_to_size("sh -c ", "'rm $0 ~' -rf");  // positional parameters, deep inside
    case 28:
      return repeat_to_size("bash -c \"");  // nested shells in double quotes, never closed
    case 29:
      return repeat_to_size("xargs ");  // xargs running xargs
    case 30:
      return repeat_to_size("$(( ");  // arithmetic opened, never closed
    case 31:
      return repeat_to_size("echo {a,b}{c,{d,e}} ");  // brace lists, expanded
    case 32:
      return repeat_to_size("find . -name x -o {-exec,sh} ");  // brace lists where find looks
    case 33: {
      // echo {a,{a,{a,...}}}: each list nested in the last element of the one around it.
      std::string open = "echo ";
      while (open.size() + 4 + (open.size() - 5) / 3 <= kSize) open += "{a,";
      return open + "a" + std::string((open.size() - 5) / 3, '}');
    }
    case 34: {
      // echo {{{...,a},a},a}: each list nested in the first element of the one around it.
      const std::size_t depth = (kSize - 6) / 4;
      std::string text = "echo " + std::string(depth, '{') + "a";
      for (std::size_t i = 0; i < depth; ++i) text += ",a}";
      return text;
    }
    case 35:
      return "echo " + repeat_to_size("{x}");  // braces that open no list, in one word
    case 24: {
      std::string text = "echo";  // many distinct written paths
      for (std::size_t i = 0; text.size() + 24 <= kSize; ++i)
        text += " >./output/a" + std::to_string(i);
      return text;
    }
  }
  return {};
}

const char* const kShapeNames[] = {"nested_shells",
                                   "unclosed_substitutions",
                                   "many_segments",
                                   "mixed_quotes",
                                   "bash_c_chain",
                                   "deep_parentheses",
                                   "docker_options",
                                   "docker_overlapping_values",
                                   "unclosed_nesting",
                                   "wrapper_chain",
                                   "mixed_wrappers",
                                   "brace_groups",
                                   "find_exec_chain",
                                   "xargs_chain",
                                   "quoted_words",
                                   "shells_and_bodies",
                                   "here_strings",
                                   "function_definitions",
                                   "redirection_ampersands",
                                   "case_arms_and_arithmetic",
                                   "launchers",
                                   "wrapped_redirections",
                                   "redirections_and_empty_substitutions",
                                   "redirected_segments",
                                   "written_paths",
                                   "unclosed_arithmetic",
                                   "split_string_shells",
                                   "shells_with_positional_parameters",
                                   "double_quoted_bash_c",
                                   "xargs_of_xargs",
                                   "open_arithmetic",
                                   "brace_lists",
                                   "brace_lists_in_find",
                                   "nested_brace_lists_last",
                                   "nested_brace_lists_first",
                                   "braces_without_lists"};

void BM_EvaluateHostile(benchmark::State& state) {
  velk::config::PolicyConfig config;
  config.enabled = true;
  config.allow = {"ls *", "cat *", "echo *", "bash -c *"};
  config.deny = {"rm -rf *", "curl *"};
  config.require_approval = {"git push*"};
  const velk::policy::PolicyEngine engine(config);
  kSize = static_cast<std::size_t>(state.range(1));
  const std::string command = build(static_cast<int>(state.range(0)));
  state.SetLabel(kShapeNames[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(engine.evaluate(command));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * command.size()));
}

BENCHMARK(BM_EvaluateHostile)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 35, 1), {64 << 10, 1 << 20}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
