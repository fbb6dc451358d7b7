#include "runtime/declarative_tool.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "util/http_client.hpp"
#include "util/utf8.hpp"

namespace velk::runtime {

namespace {

struct ReasonPhrase {
  std::uint16_t status;
  std::string_view text;
};

// Sorted by status for the binary search.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view http_reason_phrase(std::uint16_t status) {
  const auto* found = std::lower_bound(
      std::begin(kReasonPhrases), std::end(kReasonPhrases), status,
      [](const ReasonPhrase& phrase, std::uint16_t s) { return phrase.status < s; });
  if (found == std::end(kReasonPhrases) || found->status != status) return "<unknown status code>";
  return found->text;
}

tools::ToolResult run_http_tool(const config::HttpImplementation& http,
                                const tools::ToolArguments& arguments, std::stop_token stop) {
  const auto values = tools::args_text_map(arguments);
  util::HttpRequest request;
  request.method = std::string(config::http_method_name(http.method));
  request.url = tools::substitute_args(http.url, values);
  for (const auto& [name, value_template] : http.headers)
    request.headers.push_back({name, tools::substitute_args(value_template, values), false});
  if (http.body_template) request.body = tools::substitute_args(*http.body_template, values);
  request.follow_redirects = true;
  request.max_redirects = kHttpMaxRedirects;

  const util::HttpClient client;
  auto response = client.send(request, std::move(stop));
  if (!response)
    return std::unexpected(fmt::format("HTTP request failed: {}", response.error().message));

  const std::string body = util::to_utf8_lossy(response->body);
  const std::uint16_t status = response->status;
  if (status >= 200 && status <= 299) return tools::truncate_tool_output(body, kHttpSuccessCut);
  return std::unexpected(fmt::format("HTTP {} {}: {}", status, http_reason_phrase(status),
                                     tools::truncate_tool_output(body, kHttpErrorCut)));
}

}  // namespace velk::runtime
