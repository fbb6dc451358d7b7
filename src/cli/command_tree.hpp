#pragma once
// The grammar of the `velk` command line: the top-level command and its eleven subcommands,
// one constant table that parsing, usage lines and help pages all read.

#include "cli/arg_parser.hpp"

namespace velk::cli {

// The top-level command `velk`, its subcommands in order: init, run, events, verify, serve,
// pipelines, runs, observe, resume, mcp (holding probe), schema. A constant; safe on any thread.
const CommandSpec& velk_command();

}  // namespace velk::cli
