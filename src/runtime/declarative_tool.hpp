#pragma once
// Running the tools a project declares in `tools/*.yml`: an HTTP request or a shell command whose
// templates are filled from the call's arguments, and the texts their outcomes become. The texts
// that reach the model are bounded by the cuts below, each followed by its marker when it cuts
// (DeclarativeHttp.StatusTextsAndCuts).
//
// Arguments fill "${args.NAME}" placeholders with `tools::substitute_args` in one pass, so the
// text that was judged before the call is byte for byte the text that is sent or run. A value
// put into a URL is percent-encoded (see net::percent_encode), so it stays one value there:
// it adds no query parameter, path segment or fragment
// (DeclarativeHttp.ArgumentsInTheUrlStayOneValue). Values go into headers, bodies
// and commands unquoted and unescaped: a tool's template decides where they land. Arguments
// that are not a JSON object fill nothing; the templates run as written.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/tool_config.hpp"
#include "net/http_client.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/tool_arguments.hpp"

namespace velk::runtime {

inline constexpr std::size_t kShellSuccessCut = 4000;
inline constexpr std::size_t kShellStreamCut = 2000;  // stdout and stderr of a failed command
inline constexpr std::size_t kHttpSuccessCut = 8000;
inline constexpr std::size_t kHttpErrorCut = 2000;
inline constexpr int kHttpMaxRedirects = 10;
// A declarative HTTP tool's time limit when its configuration sets none.
inline constexpr std::uint64_t kHttpDefaultTimeoutSecs = 30;
// The most response body bytes an HTTP tool reads; kHttpSuccessCut of them reach the model.
inline constexpr std::size_t kHttpMaxResponseBytes = 16 * 1024 * 1024;

// The request a call of `http` sends: the filled url (values percent-encoded), the headers in
// name order with their filled values, the filled raw body, redirects, the time limit and the
// body bound. A header value holding CR or LF is refused here, before anything is sent, with a
// text that names the header.
std::expected<net::HttpRequest, std::string> http_tool_request(
    const config::HttpImplementation& http, const tools::ToolArguments& arguments);

// One request of a declarative HTTP tool, on a client of its own (no connection shared with
// other calls, proxies from the environment, http and https, up to 10 redirects
// (DeclarativeHttp.EndlessRedirectsStop)). The whole exchange ends at the tool's `timeout_secs`
// (30 s when unset) or when `stop` is triggered
// (DeclarativeHttp.AServerThatNeverAnswersEndsAtTheTimeLimit), and a body longer than
// kHttpMaxResponseBytes is refused as it arrives
// (DeclarativeHttp.ABodyPastTheBoundIsRefusedAsItArrives); both are failures that say which bound
// was passed. No content type is added to the body. Outcome: the body (decoded as UTF-8, ill-formed
// bytes replaced) cut at 8000 for a status of 200 to 299; else the failure "HTTP <status> <reason>:
// <body cut at 2000>". A request that cannot be sent (connection, TLS, a URL or header the client
// refuses) fails with "HTTP request failed: <client's text>".
tools::ToolResult run_http_tool(const config::HttpImplementation& http,
                                const tools::ToolArguments& arguments, std::stop_token stop = {});

}  // namespace velk::runtime
