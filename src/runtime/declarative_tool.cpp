#include "runtime/declarative_tool.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "net/http_status.hpp"
#include "util/utf8.hpp"

namespace velk::runtime {

tools::ToolResult run_http_tool(const config::HttpImplementation& http,
                                const tools::ToolArguments& arguments, std::stop_token stop) {
  const auto values = tools::args_text_map(arguments);
  net::HttpRequest request;
  request.method = std::string(config::http_method_name(http.method));
  request.url = tools::substitute_args(http.url, values);
  for (const auto& [name, value_template] : http.headers)
    request.headers.push_back({name, tools::substitute_args(value_template, values), false});
  if (http.body_template) request.body = tools::substitute_args(*http.body_template, values);
  request.follow_redirects = true;
  request.max_redirects = kHttpMaxRedirects;

  const net::HttpClient client;
  auto response = client.send(request, std::move(stop));
  if (!response)
    return std::unexpected(fmt::format("HTTP request failed: {}", response.error().message));

  const std::string body = util::to_utf8_lossy(response->body);
  const std::uint16_t status = response->status;
  if (status >= 200 && status <= 299) return tools::truncate_tool_output(body, kHttpSuccessCut);
  return std::unexpected(fmt::format("HTTP {} {}: {}", status, net::http_reason_phrase(status),
                                     tools::truncate_tool_output(body, kHttpErrorCut)));
}

}  // namespace velk::runtime
