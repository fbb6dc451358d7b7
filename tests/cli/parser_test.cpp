// The command tree as the parser reads it: records, defaults, numbers, repetition, the trailing
// rule of `mcp probe`, and which inputs end the process with which status on which stream.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cli/entry.hpp"

namespace velk::cli {
namespace {

using C = CliCommand;
using Words = std::vector<std::string>;

// Prepends "velk" as the program name, so each case lists only the words after it; the result is
// either a parsed command record or an exit carrying status, target stream and text.
std::variant<CliCommand, ParseExit> parse(Words words) {
  words.insert(words.begin(), "velk");
  return parse_cli(words);
}

// A non-fatal failure shows the exit's status and text, and a default command is returned instead
// of calling std::get on the wrong alternative, which would throw and abort the remaining cases.
CliCommand parsed(const Words& words) {
  auto result = parse(words);
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << "exit " << exit->status << ":\n" << exit->text;
    return {};
  }
  return std::get<CliCommand>(result);
}

// Mirrors parsed: a successful parse is a failure here, and the returned status of -1 matches
// neither 0 nor 2, so the caller's status checks fail as well.
ParseExit exited(const Words& words) {
  auto result = parse(words);
  if (!std::holds_alternative<ParseExit>(result)) {
    ADD_FAILURE() << "parsed although an exit was expected";
    return {-1, false, {}};
  }
  return std::get<ParseExit>(result);
}

// The aggregate is filled by position: name, environment entries, init timeout, call timeout, then
// the trailing command, so argument order must match the record's field order.
cli::McpProbe probe(std::string name, std::vector<std::string> env, std::uint64_t init,
                    std::uint64_t call, std::vector<std::string> command) {
  return {std::move(name), std::move(env), init, call, std::move(command)};
}
// Wraps a probe in the Mcp alternative so it can be compared directly with what parsed returns.
C mcp(cli::McpProbe p) {
  return {C::Mcp{McpCommand{std::move(p)}}};
}

// Each case compares the whole record, so fields the words never mention must equal their
// defaults; for example, a bare serve must yield a poll interval of 100 and max runs of 64.
TEST(Parser, RecordsAndDefaults) {
  struct Case {
    Words words;
    CliCommand expected;
  };
  // The cases show these rules: "+7" reads as 7; a short option takes an attached value, up to
  // 18446744073709551615 (the largest 64-bit value); repeated -i keeps every value in order,
  // duplicates included; a value without '=' passes the parser; after "--" a word starting with a
  // dash is the pipeline; options may come before the positional.
  const Case cases[] = {
      {{"events"}, {C::Events{}}},
      {{"events", "-l", "0"}, {C::Events{.limit = 0}}},
      {{"events", "--limit", "+7"}, {C::Events{.limit = 7}}},
      {{"events", "-l18446744073709551615"}, {C::Events{.limit = 18446744073709551615ULL}}},
      {{"events", "--limit=12", "-v", "--raw", "-s", "S", "-k", "llm_call_started", "-d", "p"},
       {C::Events{.stream = "S",
                  .kind = "llm_call_started",
                  .limit = 12,
                  .raw = true,
                  .verbose = true,
                  .dir = "p"}}},
      {{"run", "main", "-i", "a=1", "--input", "b=2", "-i", "a=3"},
       {C::Run{.pipeline = "main", .inputs = {"a=1", "b=2", "a=3"}}}},
      {{"run", "-i", "no-equals", "main", "--approval", "terminal"},
       {C::Run{.pipeline = "main", .inputs = {"no-equals"}, .approval = "terminal"}}},
      {{"run", "--", "-odd-name"}, {C::Run{.pipeline = "-odd-name"}}},
      // Taken and ignored, so scripts that still pass it run.
      {{"run", "main", "--callback-url", "http://x"},
       {C::Run{.pipeline = "main", .callback_url = "http://x"}}},
      {{"serve", "main", "--callback-url=http://x"},
       {C::Serve{.pipeline = "main",
                 .poll_interval_ms = 100,
                 .max_runs = 64,
                 .callback_url = "http://x"}}},
      {{"resume", "S1", "--from-step", "a", "--callback-url", ""},
       {C::Resume{.stream = "S1", .from_step = "a", .callback_url = ""}}},
      {{"serve", "main"}, {C::Serve{.pipeline = "main", .poll_interval_ms = 100, .max_runs = 64}}},
      {{"runs", "-p", "main", "--limit", "+7"}, {C::Runs{.pipeline = "main", .limit = 7}}},
      {{"init", "-n", "x", "--example", "research"}, {C::Init{.name = "x", .example = "research"}}},
      {{"init", "--name", ""}, {C::Init{.name = ""}}},
      {{"pipelines", "-d", "/p"}, {C::Pipelines{.dir = "/p"}}},
      {{"verify", "-s", "a"}, {C::Verify{.stream = "a"}}},
      {{"observe"}, {C::Observe{}}},
      {{"observe", "-r", "S1", "-d", "/p"}, {C::Observe{.run = "S1", .dir = "/p"}}},
      {{"observe", "--run", "S1", "--dir", "/p"}, {C::Observe{.run = "S1", .dir = "/p"}}},
      {{"resume", "S1", "--from-step", "a", "--dry-run"},
       {C::Resume{.stream = "S1", .from_step = "a", .dry_run = true}}},
      {{"schema"}, {C::Schema{}}},
      {{"schema", "nonsense"}, {C::Schema{.kind = "nonsense"}}},
      {{"schema", "project", "--all"}, {C::Schema{.kind = "project", .all = true}}},
      {{"schema", "--all"}, {C::Schema{.all = true}}},
  };
  for (const Case& c : cases) {
    // The words are printed with each failure so the failing case can be told apart within the
    // loop.
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(parsed(c.words), c.expected);
  }
}

// Without options the timeouts default to 15 for init and 30 for a call; after "--" every word is
// taken verbatim, including "--env" and a second "--".
TEST(Parser, McpProbeTrailingCommand) {
  struct Case {
    Words words;
    cli::McpProbe expected;
  };
  // A comma inside an --env value stays one entry; options may precede NAME; a "--" before NAME
  // makes its next word the name and the rest the command; -h after an unknown option is part of
  // the command.
  const Case cases[] = {
      {{"mcp", "probe", "fs"}, probe("fs", {}, 15, 30, {})},
      {{"mcp", "probe", "fs", "--", "npx", "-y", "server-pkg", "/tmp"},
       probe("fs", {}, 15, 30, {"npx", "-y", "server-pkg", "/tmp"})},
      {{"mcp", "probe", "fs", "npx", "-y", "pkg"}, probe("fs", {}, 15, 30, {"npx", "-y", "pkg"})},
      {{"mcp", "probe", "fs", "--env", "A=1", "--env", "B=2", "--init-timeout-secs", "5", "--",
        "srv"},
       probe("fs", {"A=1", "B=2"}, 5, 30, {"srv"})},
      {{"mcp", "probe", "fs", "--", "srv", "--env", "A=1"},
       probe("fs", {}, 15, 30, {"srv", "--env", "A=1"})},
      {{"mcp", "probe", "fs", "--", "srv", "--", "x"}, probe("fs", {}, 15, 30, {"srv", "--", "x"})},
      {{"mcp", "probe", "fs", "--env", "A=1,B=2", "--", "s"},
       probe("fs", {"A=1,B=2"}, 15, 30, {"s"})},
      {{"mcp", "probe", "--init-timeout-secs", "0", "fs"}, probe("fs", {}, 0, 30, {})},
      // After NAME an unknown option starts the command; the known ones still count before it.
      {{"mcp", "probe", "fs", "--call-timeout-secs", "9", "--stdio", "--call-timeout-secs", "1"},
       probe("fs", {}, 15, 9, {"--stdio", "--call-timeout-secs", "1"})},
      {{"mcp", "probe", "fs", "-x", "-h"}, probe("fs", {}, 15, 30, {"-x", "-h"})},
      {{"mcp", "probe", "--", "fs", "srv"}, probe("fs", {}, 15, 30, {"srv"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // Compared as a whole command, so a probe parsed under any other command alternative also
    // fails.
    EXPECT_EQ(parsed(c.words), mcp(c.expected));
  }
}

// Every input here must be refused the same way: status 2, written to standard error, with the
// error line first, a usage line in the middle and the help hint last.
TEST(Parser, UsageErrorsEndWithStatusTwoOnStandardError) {
  // The cases cover missing or extra positionals, options foreign to the subcommand, missing
  // values, numbers that are signed, empty, fractional, non-digit or one past the 64-bit maximum,
  // single-use options or flags given twice, an empty directory, a value given to a flag, unknown
  // subcommands and an unknown help topic.
  const Words cases[] = {
      {"run"},
      {"run", "a", "b"},
      {"run", "--version"},
      {"run", "-i"},
      {"events", "-l", "-7"},
      {"events", "-l", "x"},
      {"events", "-l", ""},
      {"events", "--limit="},
      {"events", "-l", "+"},
      {"events", "-l", "1.5"},
      {"events", "-l", "18446744073709551616"},
      {"events", "-s", "a", "-s", "b"},
      {"events", "--raw", "--raw"},
      {"events", "extra"},
      {"events", "--dir", ""},
      {"pipelines", "-d="},
      {"events", "--raw=yes"},
      {"serve", "p", "--poll-interval-ms", "ten"},
      {"runs", "main"},
      {"init", "-d", "x"},
      {"init", "word"},
      {"verify", "--raw"},
      {"pipelines", "word"},
      {"resume", "S1"},
      {"resume", "--from-step", "a"},
      {"resume", "S1", "--from-step", "a", "--from-step", "b"},
      {"mcp", "nope"},
      {"mcp", "probe"},
      {"mcp", "probe", "--bogus", "fs"},
      {"mcp", "probe", "fs", "--init-timeout-secs", "-5"},
      {"mcp", "probe", "fs", "--init-timeout-secs", "1.5"},
      {"mcp", "probe", "fs", "--call-timeout-secs", "ten"},
      {"mcp", "probe", "fs", "--init-timeout-secs", "1", "--init-timeout-secs", "2"},
      {"bogus"},
      {"--dir", "x"},
      {"help", "nosuch"},
  };
  // Each case checks all four properties, so a refusal that prints to the wrong stream or drops
  // the hint fails even if the status is right.
  for (const Words& words : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    ParseExit exit = exited(words);
    EXPECT_EQ(exit.status, 2);
    EXPECT_FALSE(exit.to_stdout);
    EXPECT_TRUE(exit.text.starts_with("error: ")) << exit.text;
    // The usage line starts on a line of its own after the error text, hence the leading line
    // break.
    EXPECT_NE(exit.text.find("\nUsage: velk"), std::string::npos) << exit.text;
    EXPECT_TRUE(exit.text.ends_with("For more information, try '--help'.\n")) << exit.text;
  }
}

// Help and version requests exit 0 on standard output; no words at all, or a bare "mcp", exit 2 on
// standard error but still show the matching help page.
TEST(Parser, HelpVersionAndMissingSubcommand) {
  struct Case {
    Words words;
    int status;
    bool to_stdout;
    // Only a prefix is checked, so long pages can continue past it.
    std::string starts;  // the page's first line
  };
  const std::string top =
      "Event-sourced agent engine with boundary contracts, hash-chain audit, and declarative "
      "pipelines\n";
  // The first lines differ by form: -h shows a summary line without a final period, while --help
  // and "help mcp probe" show the long description; for resume the long page continues with a
  // second paragraph after a blank line. --help after other options, or after the probe's NAME,
  // still shows help.
  const Case cases[] = {
      {{}, 2, false, top},
      {{"-h"}, 0, true, top},
      {{"--help"}, 0, true, top},
      {{"help"}, 0, true, top},
      {{"-V"}, 0, true, "velk 0.5.0\n"},
      {{"--version"}, 0, true, "velk 0.5.0\n"},
      {{"help", "run"}, 0, true, "Run a pipeline\n"},
      {{"run", "-h"}, 0, true, "Run a pipeline\n"},
      {{"events", "--kind", "x", "--help"}, 0, true, "List and inspect events from the store\n"},
      {{"mcp"}, 2, false, "MCP server utilities (probe a server, inspect tools)\n"},
      {{"mcp", "-h"}, 0, true, "MCP server utilities (probe a server, inspect tools)\n"},
      {{"help", "mcp", "probe"},
       0,
       true,
       "Spawn an MCP server, handshake, list its tools, and shut down.\n"},
      {{"mcp", "probe", "-h"},
       0,
       true,
       "Spawn an MCP server, handshake, list its tools, and shut down\n"},
      {{"mcp", "probe", "fs", "--help"},
       0,
       true,
       "Spawn an MCP server, handshake, list its tools, and shut down.\n"},
      {{"resume", "-h"}, 0, true, "Fork-resume a previous pipeline run from a chosen step\n"},
      {{"resume", "--help"},
       0,
       true,
       "Fork-resume a previous pipeline run from a chosen step.\n\nSteps upstream"},
  };
  // Status and stream are checked separately so a page sent to the wrong stream with the right
  // status still fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    ParseExit exit = exited(c.words);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_EQ(exit.to_stdout, c.to_stdout);
    EXPECT_TRUE(exit.text.starts_with(c.starts)) << exit.text;
  }
}

// Looks only at the closing help-option line of each page, which tells the reader where the other
// form is.
TEST(Parser, ShortAndLongHelpDescribeEachOther) {
  // -h shows the summary and points to --help where a longer page exists, and the other way.
  std::string summary = exited({"resume", "-h"}).text;
  std::string full = exited({"resume", "--help"}).text;
  EXPECT_NE(summary.find("Print help (see more with '--help')"), std::string::npos);
  EXPECT_NE(full.find("Print help (see a summary with '-h')"), std::string::npos);
  // The long page must point only back to the summary, never onward.
  EXPECT_EQ(full.find("(see more with"), std::string::npos);
  // Without a long form both pages are the same.
  EXPECT_EQ(exited({"events", "-h"}).text, exited({"events", "--help"}).text);
  // The help option line shows both spellings, indented by two spaces.
  EXPECT_NE(exited({"events", "-h"}).text.find("  -h, --help"), std::string::npos);
}

// Each search starts where the previous name was found, so the names must appear in exactly this
// order; matching "\n  name " finds table rows only, not the name inside prose.
TEST(Parser, HelpListsEverythingInTableOrder) {
  std::string page = exited({"--help"}).text;
  std::size_t at = 0;
  for (const char* name : {"init", "run", "events", "verify", "serve", "pipelines", "runs",
                           "observe", "resume", "mcp", "schema", "help"}) {
    // The trailing space keeps "run" from matching "runs".
    std::size_t found = page.find(std::string("\n  ") + name + " ", at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
  // The events page must show the limit's default of 50 and list its options in declaration order.
  std::string events = exited({"help", "events"}).text;
  EXPECT_NE(events.find("Usage: velk events [OPTIONS]\n"), std::string::npos) << events;
  EXPECT_NE(events.find("-l, --limit <LIMIT>"), std::string::npos);
  EXPECT_NE(events.find("[default: 50]"), std::string::npos);
  EXPECT_LT(events.find("--stream"), events.find("--kind"));
  EXPECT_LT(events.find("--verbose"), events.find("--dir"));
}

// Usage lines take the last path component of the program word, but the version line keeps the
// fixed name.
TEST(Parser, UsageLinesShowTheProgramsLastComponent) {
  Words words = {"/usr/local/bin/velk-dev", "run"};
  auto exit = std::get<ParseExit>(parse_cli(words));
  EXPECT_NE(exit.text.find("Usage: velk-dev run [OPTIONS] <PIPELINE>"), std::string::npos)
      << exit.text;
  Words version = {"/usr/local/bin/velk-dev", "-V"};
  EXPECT_EQ(std::get<ParseExit>(parse_cli(version)).text, "velk 0.5.0\n");
  // An empty argument list, without even a program word, still parses to a usage error that falls
  // back to "velk".
  auto empty = std::get<ParseExit>(parse_cli(Words{}));
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.text.find("Usage: velk <COMMAND>"), std::string::npos);
}

// Each expected message is a substring, so the surrounding usage and hint text does not matter
// here.
TEST(Parser, ErrorsNameTheArgumentAndTheValue) {
  struct Case {
    Words words;
    std::string message;
  };
  // The approval option accepts only "terminal", and an empty value is refused too; --callback-url
  // still requires a value even though it is otherwise ignored.
  const Case cases[] = {
      {{"events", "-l", "x"}, "invalid value 'x' for '--limit <LIMIT>'"},
      {{"events", "-s", "a", "--stream", "b"},
       "the argument '--stream <STREAM>' cannot be used multiple times"},
      {{"run"}, "the following required arguments were not provided:\n  <PIPELINE>"},
      {{"resume"},
       "the following required arguments were not provided:\n  <STREAM>\n  --from-step"},
      {{"run", "-i"}, "a value is required for '--input <KEY=VALUE>' but none was supplied"},
      {{"bogus"}, "unrecognized subcommand 'bogus'"},
      {{"run", "--version"}, "unexpected argument '--version' found"},
      // Refused while parsing, so before the command prints or starts anything.
      {{"run", "main", "--approval", "webhook"},
       "invalid value 'webhook' for '--approval <APPROVAL>'\n  [possible values: terminal]"},
      {{"serve", "main", "--approval=carrier-pigeon"},
       "invalid value 'carrier-pigeon' for '--approval <APPROVAL>'\n  [possible values: terminal]"},
      {{"resume", "s", "--from-step", "a", "--approval", ""},
       "invalid value '' for '--approval <APPROVAL>'\n  [possible values: terminal]"},
      {{"run", "main", "--callback-url"},
       "a value is required for '--callback-url <CALLBACK_URL>' but none was supplied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // exited is called a second time only to print the whole text when the substring is missing.
    EXPECT_NE(exited(c.words).text.find(c.message), std::string::npos) << exited(c.words).text;
  }
}

// parse_u64 returns either the number or a string_view; any string_view result counts as a refusal
// here.
TEST(Parser, NumbersAcceptOnlyDecimalDigitsWithAnOptionalPlus) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  // Leading zeros and one leading plus are accepted; the largest 64-bit value parses while one
  // more is refused; whitespace on either side, exponents, hex, a doubled sign and a non-ASCII
  // digit are refused.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", {}},
      {"99999999999999999999", {}},
      {"", {}},
      {"+", {}},
      {"-1", {}},
      {"1e3", {}},
      {" 1", {}},
      {"1 ", {}},
      {"0x10", {}},
      {"++1", {}},
      {"١", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse_u64(c.text);
    // An accepted case must both hold a number and have the exact value; a refused case only needs
    // the other alternative.
    if (c.value) {
      ASSERT_TRUE(std::holds_alternative<std::uint64_t>(value));
      EXPECT_EQ(std::get<std::uint64_t>(value), *c.value);
    } else {
      EXPECT_TRUE(std::holds_alternative<std::string_view>(value));
    }
  }
}

// With default settings no escape byte appears; styling standard error styles the error for an
// unknown subcommand, while the -h page goes to standard output, which stays plain because
// style_stdout is false.
TEST(Parser, StylingOnlyWhenTheStreamIsATerminal) {
  Words words = {"velk", "bogus"};
  EXPECT_EQ(std::get<ParseExit>(parse_cli(words)).text.find('\x1b'), std::string::npos);
  ParseSettings styled{.style_stdout = false, .style_stderr = true};
  EXPECT_NE(std::get<ParseExit>(parse_cli(words, styled)).text.find('\x1b'), std::string::npos);
  Words help = {"velk", "-h"};
  EXPECT_EQ(std::get<ParseExit>(parse_cli(help, styled)).text.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace velk::cli
