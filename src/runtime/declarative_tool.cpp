/*
 * Builds and sends the request of a declarative HTTP tool. http_tool_request fills the configured
 * URL, headers and body from the call's arguments, percent-encoding the values only for the URL
 * and checking every filled header for a line break. run_http_tool sends that request on a client
 * of its own and turns a transport error or the response status into the tool's text. Both get
 * their time limit from time_limit_secs, so the time-out message names the same number of seconds
 * the request was given.
 */
#include "runtime/declarative_tool.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "net/http_status.hpp"
#include "net/url.hpp"
#include "util/utf8.hpp"

namespace velk::runtime {

namespace {

// Takes the configured seconds, or kHttpDefaultTimeoutSecs when none are set, and caps them at
// kLongestSecs. An unset value gives 30, and a huge configured value gives 100*365*24*3600 =
// 3,153,600,000.
std::uint64_t time_limit_secs(const config::HttpImplementation& http) {
  // Far beyond any real call, and still inside the clock's range in milliseconds.
  constexpr std::uint64_t kLongestSecs = 100ull * 365 * 24 * 3600;
  return std::min(http.timeout_secs.value_or(kHttpDefaultTimeoutSecs), kLongestSecs);
}

}  // namespace

std::expected<net::HttpRequest, std::string> http_tool_request(
    const config::HttpImplementation& http, const tools::ToolArguments& arguments) {
  const auto values = tools::args_text_map(arguments);
  // The one pass never scans an inserted text again, so encoding the values first is the same
  // as encoding each as it lands.
  std::map<std::string, std::string> url_values;
  for (const auto& [name, value] : values) url_values.emplace(name, net::percent_encode(value));

  net::HttpRequest request;
  request.method = std::string(config::http_method_name(http.method));
  request.url = tools::substitute_args(http.url, url_values);
  for (const auto& [name, value_template] : http.headers) {
    // Headers and the body get the raw values from `values`, not the percent-encoded ones in
    // `url_values`.
    std::string value = tools::substitute_args(value_template, values);
    // The check runs after substitution, so a CR or LF from the template and one from an argument
    // are both refused.
    if (value.find_first_of("\r\n") != std::string::npos)
      return std::unexpected(fmt::format(
          "the value of header `{}` holds a line break (CR or LF); the request was not sent",
          name));
    request.headers.push_back({name, std::move(value), false});
  }
  if (http.body_template) request.body = tools::substitute_args(*http.body_template, values);
  request.follow_redirects = true;
  request.max_redirects = kHttpMaxRedirects;
  request.timeout = std::chrono::seconds(time_limit_secs(http));
  request.max_response_bytes = kHttpMaxResponseBytes;
  return request;
}

tools::ToolResult run_http_tool(const config::HttpImplementation& http,
                                const tools::ToolArguments& arguments, std::stop_token stop) {
  auto request = http_tool_request(http, arguments);
  // A refused header ends the call here, before any client exists.
  if (!request) return std::unexpected(std::move(request.error()));

  const net::HttpClient client;
  auto response = client.send(*request, std::move(stop));
  if (!response) {
    switch (response.error().kind) {
      case net::HttpErrorKind::Timeout:
        return std::unexpected(
            fmt::format("HTTP request timed out after {}s (the tool's time limit, `timeout_secs`)",
                        time_limit_secs(http)));
      case net::HttpErrorKind::TooLarge:
        return std::unexpected(fmt::format(
            "failed to read response body: it is larger than {} bytes ({} MiB), the most a tool "
            "reads",
            kHttpMaxResponseBytes, kHttpMaxResponseBytes / (1024 * 1024)));
      default:
        return std::unexpected(fmt::format("HTTP request failed: {}", response.error().message));
    }
  }

  const std::string body = util::to_utf8_lossy(response->body);
  const std::uint16_t status = response->status;
  // The range is inclusive: 200 and 299 both succeed, while 199 or 300 take the failure text
  // below.
  if (status >= 200 && status <= 299) return tools::truncate_tool_output(body, kHttpSuccessCut);
  return std::unexpected(fmt::format("HTTP {} {}: {}", status, net::http_reason_phrase(status),
                                     tools::truncate_tool_output(body, kHttpErrorCut)));
}

}  // namespace velk::runtime
