#pragma once
// Running the tools a project declares in `tools/*.yml`: an HTTP request or a shell command whose
// templates are filled from the call's arguments, and the texts their outcomes become. Every
// text that reaches the model is bounded by the cuts below (each followed by its marker when it
// cuts).
//
// Arguments fill "${args.NAME}" placeholders with `tools::substitute_args` in one pass, so the
// text that was judged before the call is byte for byte the text that is sent or run. Values go
// in unquoted and unescaped: a tool's template decides where they land. Arguments that are not
// a JSON object fill nothing; the templates run as written.

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string_view>

#include "config/tool_config.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/tool_arguments.hpp"

namespace velk::runtime {

inline constexpr std::size_t kShellSuccessCut = 4000;
inline constexpr std::size_t kShellStreamCut = 2000;  // stdout and stderr of a failed command
inline constexpr std::size_t kHttpSuccessCut = 8000;
inline constexpr std::size_t kHttpErrorCut = 2000;
inline constexpr int kHttpMaxRedirects = 10;

// One request of a declarative HTTP tool, on a client of its own (no connection shared with
// other calls, no time limit but `stop`, proxies from the environment, http and https only, at
// most 10 redirects). Headers are added in name order; no content type is added to the body.
// Outcome: the body (decoded as UTF-8, ill-formed bytes replaced) cut at 8000 for a status of
// 200 to 299; else the failure "HTTP <status> <reason>: <body cut at 2000>". A request that
// cannot be sent (connection, TLS, a URL or header the client refuses, a CR, LF or NUL in a
// header) fails with "HTTP request failed: <client's text>".
tools::ToolResult run_http_tool(const config::HttpImplementation& http,
                                const tools::ToolArguments& arguments, std::stop_token stop = {});

}  // namespace velk::runtime
