#pragma once
// What every command body shares: its outcome, the two streams it writes to, and the three
// terminal sequences of the human-readable listings.

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/terminal_text.hpp"

namespace velk::cli {

// Success, or the one error text that follows "error: " on the dispatcher's error line.
using CommandOutcome = std::expected<void, std::string>;

// A usage error that only reading the project can find (an input the pipeline does not declare):
// the dispatcher prints it like any other error but ends with status 2. It travels as an ordinary
// error text that starts with kUsageMark, which the dispatcher strips before it prints
// (RunCommand.InputsThatDoNotFitThePipelineAreUsageErrors).
inline constexpr std::string_view kUsageMark =
    "\x1e"
    "usage\x1e";
std::unexpected<std::string> usage_error(std::string_view message);
// The message of a usage error made by usage_error, without its mark; empty for any other text.
std::optional<std::string_view> usage_error_message(std::string_view error);

// A command that Ctrl-C or SIGTERM stopped after it recorded what it ended: the dispatcher prints
// it like any other error but ends with status 130, as a shell reports a process ended by SIGINT.
inline constexpr std::string_view kInterruptedMark =
    "\x1e"
    "interrupted\x1e";
std::unexpected<std::string> interrupted_error(std::string_view message);
// The message of an error made by interrupted_error, without its mark; empty for any other text.
std::optional<std::string_view> interrupted_error_message(std::string_view error);

// A stream id pasted from a listing that shortened it (it holds "…"): a usage error saying so
// and where the whole id is printed; success for any other id.
CommandOutcome check_whole_stream_id(std::string_view id);

// Written whether or not the stream is a terminal.
inline constexpr util::OwnText kBold = "\x1b[1m";
inline constexpr util::OwnText kDim = "\x1b[2m";
inline constexpr util::OwnText kReset = "\x1b[0m";

// The streams a body writes its listing and its warnings to. Tests hand in memory streams.
struct Console {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Writes `text` whole; false when the stream refused it (errno tells why). Text for a person
// is a TerminalText: a string of unknown origin does not compile into a call
// (terminal_safety_test.cpp, `printable`).
bool put(std::FILE* stream, const util::TerminalText& text);
bool put(std::FILE* stream, util::OwnText text);
// JSON for a program (`--raw` listings), written as it is: its reader parses it, and escaping
// would change the values it holds. Never for text a person reads.
bool put_json(std::FILE* stream, std::string_view json);

// The one way a command's error or warning reaches a person: "error: " or "warning: ", the text
// as util::terminal_text shows it (its own line breaks kept, control, C1 and reordering
// characters from outside escaped), a line feed, flushed. Such texts carry what a model
// service, an MCP server, the store or a caller said
// (TerminalSafety.OutsideTextsArePrintedEscaped).
util::TerminalText error_line(std::string_view message);
void print_error(std::FILE* stream, std::string_view message);
void print_warning(std::FILE* stream, std::string_view message);

// After a refused write: success when the reader went away (a closed pipe: the listing simply
// ends there), else the error text naming the cause.
CommandOutcome write_failure_outcome(int error_number);

// Flushes C stdio and ends the process at once with `status`: no destructor, no atexit handler
// and no interpreter shutdown runs. The command line ends a process through it and no other
// way.
[[noreturn]] void end_process(int status);

}  // namespace velk::cli
