// Declarative HTTP tools against a server on 127.0.0.1: what is sent (method, filled url,
// headers, raw body, no implied content type), the texts of each status, the cuts of long
// bodies, redirects, and requests refused before anything is sent.
#include "runtime/declarative_tool.hpp"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "net/http_server.hpp"
#include "net/http_status.hpp"

namespace velk::runtime {
namespace {

struct Server {
  std::unique_ptr<net::HttpServer> server;
  std::mutex mutex;
  std::vector<net::HttpServerRequest> seen;
  std::function<net::HttpServerResponse(const net::HttpServerRequest&, std::size_t)> answer;

  explicit Server(decltype(answer) answer_with) : answer(std::move(answer_with)) {
    auto bound = net::HttpServer::bind("127.0.0.1", 0);
    if (!bound) throw std::runtime_error(bound.error().message);
    server = std::move(*bound);
    server->start({"/t",
                   {"GET", "POST", "PUT", "PATCH", "DELETE"},
                   [this](const net::HttpServerRequest& request) {
                     std::size_t index;
                     {
                       std::lock_guard lock(mutex);
                       seen.push_back(request);
                       index = seen.size();
                     }
                     return answer(request, index);
                   }});
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/t"; }
  std::vector<net::HttpServerRequest> requests() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

net::HttpServerResponse respond(std::uint16_t status, std::string body) {
  net::HttpServerResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

config::HttpImplementation http_tool(std::string url, config::HttpMethod method) {
  config::HttpImplementation http;
  http.url = std::move(url);
  http.method = method;
  return http;
}

tools::ToolResult run(const config::HttpImplementation& http, std::string_view arguments) {
  return run_http_tool(http, tools::ToolArguments::parse(arguments));
}

TEST(DeclarativeHttp, SendsTheFilledRequestAsConfigured) {
  Server server([](const net::HttpServerRequest&, std::size_t) { return respond(200, "done"); });
  auto http = http_tool(server.url(), config::HttpMethod::Post);
  http.headers = {{"X-Query", "q=${args.q}"}, {"X-Missing", "${args.none}"}};
  http.body_template = R"({"q": "${args.q}", "n": ${args.n}, "list": ${args.list}})";

  EXPECT_EQ(run(http, R"({"q": "a b", "n": 5, "list": ["x", "y"]})"), "done");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("X-Query"), "q=a b");
  EXPECT_EQ(request.header("X-Missing"), "${args.none}");
  EXPECT_EQ(request.body, R"({"q": "a b", "n": 5, "list": ["x","y"]})");
  EXPECT_FALSE(request.header("Content-Type").has_value());
  EXPECT_FALSE(request.header("Expect").has_value());
}

TEST(DeclarativeHttp, EachMethodIsSentByItsName) {
  Server server(
      [](const net::HttpServerRequest& r, std::size_t) { return respond(200, r.method); });
  const std::pair<config::HttpMethod, const char*> cases[] = {
      {config::HttpMethod::Get, "GET"},       {config::HttpMethod::Post, "POST"},
      {config::HttpMethod::Put, "PUT"},       {config::HttpMethod::Patch, "PATCH"},
      {config::HttpMethod::Delete, "DELETE"},
  };
  for (const auto& [method, name] : cases)
    EXPECT_EQ(run(http_tool(server.url(), method), "{}"), name);
}

TEST(DeclarativeHttp, StatusTextsAndCuts) {
  const std::string long_body(3000, 'e');
  const std::string huge_body(9000, 's');
  struct Case {
    std::uint16_t status;
    std::string body;
    tools::ToolResult expected;
  };
  const Case cases[] = {
      {200, "ok", "ok"},
      {201, "made", "made"},
      {204, "", ""},
      {299, "edge", "edge"},
      {200, huge_body, std::string(8000, 's') + "...\n[truncated at 8000 chars]"},
      {404, "nope", std::unexpected("HTTP 404 Not Found: nope")},
      {418, "", std::unexpected("HTTP 418 I'm a teapot: ")},
      {500, long_body,
       std::unexpected("HTTP 500 Internal Server Error: " + std::string(2000, 'e') +
                       "...\n[truncated at 2000 chars]")},
      {599, "odd", std::unexpected("HTTP 599 <unknown status code>: odd")},
  };
  for (const auto& c : cases) {
    Server server(
        [&](const net::HttpServerRequest&, std::size_t) { return respond(c.status, c.body); });
    EXPECT_EQ(run(http_tool(server.url(), config::HttpMethod::Get), "{}"), c.expected) << c.status;
  }
}

TEST(DeclarativeHttp, IllFormedUtf8InTheBodyIsReplaced) {
  Server server([](const net::HttpServerRequest&, std::size_t) {
    return respond(200,
                   "a\xff"
                   "b");
  });
  EXPECT_EQ(run(http_tool(server.url(), config::HttpMethod::Get), "{}"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(DeclarativeHttp, FollowsRedirects) {
  Server server([](const net::HttpServerRequest&, std::size_t index) {
    if (index >= 3) return respond(200, "arrived after " + std::to_string(index));
    auto response = respond(302, "");
    response.headers.push_back({"Location", "/t"});
    return response;
  });
  EXPECT_EQ(run(http_tool(server.url(), config::HttpMethod::Get), "{}"), "arrived after 3");
}

TEST(DeclarativeHttp, EndlessRedirectsStop) {
  Server server([](const net::HttpServerRequest&, std::size_t) {
    auto response = respond(302, "");
    response.headers.push_back({"Location", "/t"});
    return response;
  });
  auto result = run(http_tool(server.url(), config::HttpMethod::Get), "{}");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("HTTP request failed: ")) << result.error();
  EXPECT_LE(server.requests().size(), 11u);
}

TEST(DeclarativeHttp, RequestsRefusedBeforeSending) {
  Server server([](const net::HttpServerRequest&, std::size_t) { return respond(200, "sent"); });
  auto with_header = http_tool(server.url(), config::HttpMethod::Get);
  with_header.headers = {{"X-Value", "${args.v}"}};
  const std::pair<config::HttpImplementation, std::string> cases[] = {
      {with_header, R"({"v": "a\r\nX-Injected: 1"})"},
      {with_header, R"({"v": "a\nb"})"},
      {with_header, R"({"v": "a\u0000b"})"},
      {http_tool("ftp://127.0.0.1/t", config::HttpMethod::Get), "{}"},
      {http_tool("file:///etc/passwd", config::HttpMethod::Get), "{}"},
      {http_tool("not a url ${args.x}", config::HttpMethod::Get), "{}"},
  };
  for (const auto& [http, arguments] : cases) {
    auto result = run(http, arguments);
    ASSERT_FALSE(result) << arguments;
    EXPECT_TRUE(result.error().starts_with("HTTP request failed: ")) << result.error();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(DeclarativeHttp, NoServerListening) {
  std::string url;
  {
    Server gone([](const net::HttpServerRequest&, std::size_t) { return respond(200, ""); });
    url = gone.url();
  }
  auto result = run(http_tool(url, config::HttpMethod::Get), "{}");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("HTTP request failed: ")) << result.error();
}

TEST(DeclarativeHttp, ReasonPhrases) {
  const std::pair<std::uint16_t, std::string_view> cases[] = {{200, "OK"},
                                                              {404, "Not Found"},
                                                              {500, "Internal Server Error"},
                                                              {429, "Too Many Requests"},
                                                              {0, "<unknown status code>"},
                                                              {999, "<unknown status code>"}};
  for (const auto& [status, text] : cases)
    EXPECT_EQ(net::http_reason_phrase(status), text) << status;
}

}  // namespace
}  // namespace velk::runtime
