// Declarative HTTP tools against a server on 127.0.0.1: what is sent (method, filled url,
// headers, raw body, no implied content type), the texts of each status, the cuts of long
// bodies, redirects, requests refused before anything is sent, and the bounds on time and size.
#include "runtime/declarative_tool.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "net/http_server.hpp"
#include "net/http_status.hpp"
#include "support/fake_model_server.hpp"

namespace velk::runtime {
namespace {

struct Server {
  std::unique_ptr<net::HttpServer> server;
  std::mutex mutex;
  std::vector<net::HttpServerRequest> seen;
  std::function<net::HttpServerResponse(const net::HttpServerRequest&, std::size_t)> answer;

  // Binding port 0 lets the OS pick a free port, which `url()` reads back; a failed bind throws so
  // the test stops at once instead of sending to nowhere.
  explicit Server(decltype(answer) answer_with) : answer(std::move(answer_with)) {
    auto bound = net::HttpServer::bind("127.0.0.1", 0);
    if (!bound) throw std::runtime_error(bound.error().message);
    server = std::move(*bound);
    server->start({"/t",
                   {"GET", "POST", "PUT", "PATCH", "DELETE"},
                   [this](const net::HttpServerRequest& request) {
                     // `index` is the size of `seen` just after the push, so the first request
                     // gets 1, the second 2; taking it under the same lock keeps numbers distinct
                     // when requests overlap.
                     std::size_t index;
                     {
                       std::lock_guard lock(mutex);
                       seen.push_back(request);
                       index = seen.size();
                     }
                     // The answer is built outside the lock, so a slow answer does not hold up
                     // recording of other requests.
                     return answer(request, index);
                   }});
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/t"; }
  // Returns a copy taken under the lock, so the test can read it while handler threads may still
  // be pushing.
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

// Only url and method are set; every other field keeps its default, which
// RequestsCarryTheToolsBounds shows is a 30 s timeout and `kHttpMaxResponseBytes`.
config::HttpImplementation http_tool(std::string url, config::HttpMethod method) {
  config::HttpImplementation http;
  http.url = std::move(url);
  http.method = method;
  return http;
}

// Parses the JSON argument text and runs the tool end to end, including the real network send.
tools::ToolResult run(const config::HttpImplementation& http, std::string_view arguments) {
  return run_http_tool(http, tools::ToolArguments::parse(arguments));
}

TEST(DeclarativeHttp, SendsTheFilledRequestAsConfigured) {
  Server server([](const net::HttpServerRequest&, std::size_t) { return respond(200, "done"); });
  auto http = http_tool(server.url(), config::HttpMethod::Post);
  // `args.none` is absent from the arguments, so its placeholder is expected to reach the server
  // unchanged.
  http.headers = {{"X-Query", "q=${args.q}"}, {"X-Missing", "${args.none}"}};
  http.body_template = R"({"q": "${args.q}", "n": ${args.n}, "list": ${args.list}})";

  EXPECT_EQ(run(http, R"({"q": "a b", "n": 5, "list": ["x", "y"]})"), "done");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("X-Query"), "q=a b");
  EXPECT_EQ(request.header("X-Missing"), "${args.none}");
  // Strings go in raw and numbers as written, but the list arrives as `["x","y"]` without the
  // space the arguments had: non-string values are written out again in compact JSON.
  EXPECT_EQ(request.body, R"({"q": "a b", "n": 5, "list": ["x","y"]})");
  EXPECT_FALSE(request.header("Content-Type").has_value());
  EXPECT_FALSE(request.header("Expect").has_value());
}

// The server echoes the received method as the body, so each result is the method name the server
// actually saw.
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

// Success codes 200 to 299 give the body itself, cut at 8000 chars; other codes give an error
// "HTTP <code> <reason>: <body>" with the body cut at 2000 chars. For example, the 3000-char 500
// body keeps 2000 'e' plus the truncation note.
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
    // A fresh server per case, so each run sees only that case's status and body.
    Server server(
        [&](const net::HttpServerRequest&, std::size_t) { return respond(c.status, c.body); });
    EXPECT_EQ(run(http_tool(server.url(), config::HttpMethod::Get), "{}"), c.expected) << c.status;
  }
}

TEST(DeclarativeHttp, IllFormedUtf8InTheBodyIsReplaced) {
  Server server([](const net::HttpServerRequest&, std::size_t) {
    // The literal is split so that `b` is not read as part of the `\xff` hex escape; 0xFF is never
    // valid UTF-8 and comes back as U+FFFD (EF BF BD).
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
    // Requests 1 and 2 are sent back to /t with a 302, and request 3 gets 200, so "arrived after
    // 3" shows two redirects were followed.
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
  // Every answer redirects, so only the client's own redirect limit can end the run; the server
  // must see no more than 11 requests.
  auto result = run(http_tool(server.url(), config::HttpMethod::Get), "{}");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("HTTP request failed: ")) << result.error();
  EXPECT_LE(server.requests().size(), 11u);
}

TEST(DeclarativeHttp, RequestsRefusedBeforeSending) {
  Server server([](const net::HttpServerRequest&, std::size_t) { return respond(200, "sent"); });
  auto with_header = http_tool(server.url(), config::HttpMethod::Get);
  with_header.headers = {{"X-Value", "${args.v}"}};
  constexpr std::string_view kFailed = "HTTP request failed: ";
  constexpr std::string_view kLineBreak = "the value of header `X-Value` holds a line break";
  struct Case {
    config::HttpImplementation http;
    std::string arguments;
    std::string_view starts_with;
  };
  // CR or LF in a header value gets the line-break error, while a NUL byte, a non-http scheme and
  // an unparsable url fail with the generic prefix.
  const Case cases[] = {
      {with_header, R"({"v": "a\r\nX-Injected: 1"})", kLineBreak},
      {with_header, R"({"v": "a\nb"})", kLineBreak},
      {with_header, R"({"v": "a\u0000b"})", kFailed},
      {http_tool("ftp://127.0.0.1/t", config::HttpMethod::Get), "{}", kFailed},
      {http_tool("file:///etc/passwd", config::HttpMethod::Get), "{}", kFailed},
      {http_tool("not a url ${args.x}", config::HttpMethod::Get), "{}", kFailed},
  };
  for (const auto& c : cases) {
    auto result = run(c.http, c.arguments);
    ASSERT_FALSE(result) << c.arguments;
    EXPECT_TRUE(result.error().starts_with(c.starts_with)) << result.error();
  }
  // No case reached the server, so each refusal happened before any connection was used.
  EXPECT_TRUE(server.requests().empty());
}

TEST(DeclarativeHttp, NoServerListening) {
  std::string url;
  {
    // The server is destroyed at the end of this block, so its port no longer listens when the
    // request is made.
    Server gone([](const net::HttpServerRequest&, std::size_t) { return respond(200, ""); });
    url = gone.url();
  }
  auto result = run(http_tool(url, config::HttpMethod::Get), "{}");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("HTTP request failed: ")) << result.error();
}

// `http_tool_request` builds the request without sending it, so hosts such as `h` need not exist.
// Each filled value is percent-encoded as one component: `&`, `=`, `#`, `/`, `?`, `+` and `%` are
// escaped, UTF-8 bytes become %C3%A9, and only `~-._` and alphanumerics stay.
TEST(DeclarativeHttp, ArgumentsInTheUrlStayOneValue) {
  struct Case {
    std::string url;
    std::string arguments;
    std::string sent;
  };
  const Case cases[] = {
      {"http://h/s?q=${args.query}&n=${args.n}", R"({"query": "two words", "n": 5})",
       "http://h/s?q=two%20words&n=5"},
      {"http://h/s?q=${args.query}", R"({"query": "a&admin=1#top"})",
       "http://h/s?q=a%26admin%3D1%23top"},
      {"http://h/items/${args.id}/view", R"({"id": "../x/y?z"})",
       "http://h/items/..%2Fx%2Fy%3Fz/view"},
      {"http://h/s?q=${args.q}", R"({"q": "caf\u00e9 +%20~-._"})",
       "http://h/s?q=caf%C3%A9%20%2B%2520~-._"},
      {"http://h/s?q=${args.q}", R"({"q": ["a b", 1]})", "http://h/s?q=%5B%22a%20b%22%2C1%5D"},
      {"http://h/s?q=${args.q}", R"({"q": "line\r\nHost: evil"})",
       "http://h/s?q=line%0D%0AHost%3A%20evil"},
      // The template's own text is the tool's: it is sent as written.
      {"http://h/s?q=a b&${args.none}", R"({"q": "x"})", "http://h/s?q=a b&${args.none}"},
  };
  for (const auto& c : cases) {
    auto http = http_tool(c.url, config::HttpMethod::Get);
    // An array value is first written as compact JSON, then encoded, giving %5B%22a%20b%22%2C1%5D
    // for ["a b", 1].
    auto request = http_tool_request(http, tools::ToolArguments::parse(c.arguments));
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->url, c.sent) << c.arguments;
  }
}

// Header and body values are inserted unencoded, tab and `%20` included; only line breaks in a
// header are refused.
TEST(DeclarativeHttp, HeadersAndBodiesTakeValuesAsTheyAre) {
  auto http = http_tool("http://h/s", config::HttpMethod::Post);
  http.headers = {{"X-Query", "${args.q}"}};
  http.body_template = R"({"q": "${args.q}"})";
  auto request = http_tool_request(http, tools::ToolArguments::parse(R"({"q": "a&b #c\tt%20"})"));
  ASSERT_TRUE(request) << request.error();
  ASSERT_EQ(request->headers.size(), 1u);
  EXPECT_EQ(request->headers[0].value, "a&b #c\tt%20");
  EXPECT_EQ(request->body, "{\"q\": \"a&b #c\tt%20\"}");

  // A line break in a header value would end the header: refused, naming the header.
  for (const char* value :
       {R"({"q": "a\r\nX-Injected: 1"})", R"({"q": "a\nb"})", R"({"q": "a\rb"})"}) {
    // A lone CR is refused as well as LF and CRLF, and the error names the header whose value held
    // it.
    auto refused = http_tool_request(http, tools::ToolArguments::parse(value));
    ASSERT_FALSE(refused) << value;
    EXPECT_EQ(refused.error(),
              "the value of header `X-Query` holds a line break (CR or LF); the request was not "
              "sent");
  }
}

TEST(DeclarativeHttp, RequestsCarryTheToolsBounds) {
  auto http = http_tool("http://h/s", config::HttpMethod::Get);
  auto request = http_tool_request(http, tools::ToolArguments::parse("{}"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->timeout, std::chrono::seconds(30));
  EXPECT_EQ(request->max_response_bytes, kHttpMaxResponseBytes);
  // Setting `timeout_secs` replaces the 30 s default in the built request.
  http.timeout_secs = 5;
  request = http_tool_request(http, tools::ToolArguments::parse("{}"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->timeout, std::chrono::seconds(5));
}

TEST(DeclarativeHttp, AServerThatNeverAnswersEndsAtTheTimeLimit) {
  testing::FakeModelServer server;
  // The fake server is scripted never to answer, so only the tool's 1 s limit can end the request.
  server.script({{"hang", true}});
  auto http = http_tool(server.url() + "/hang", config::HttpMethod::Get);
  http.timeout_secs = 1;
  const auto started = std::chrono::steady_clock::now();
  auto result = run(http, "{}");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "HTTP request timed out after 1s (the tool's time limit, `timeout_secs`)");
  EXPECT_GE(took, std::chrono::seconds(1));
  // At least the full second must pass; 20 s is a loose upper bound that still catches a limit
  // that is not applied.
  EXPECT_LT(took, std::chrono::seconds(20));
}

// Answers one connection with a 200 whose body has no declared length and does not end until
// the client goes away (or 64 MiB were sent).
class EndlessBody {
 public:
  // Listens on a raw loopback socket because the body must have no declared length; `sin_port` is
  // 0 from the value-initialised address, and `getsockname` reads back the port that was assigned.
  EndlessBody() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  // Shutting the listener down makes a `serve` thread still blocked in `accept` return, so the
  // join cannot hang when no client ever connected.
  ~EndlessBody() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big"; }
  std::size_t sent() const { return sent_; }

 private:
  // Serves a single connection: it reads the request head byte by byte up to the blank line, then
  // sends a 200 with no Content-Length and `Connection: close`, so the body only ends when the
  // socket closes.
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string head;
    char byte;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1) head += byte;
    const std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    const std::string chunk(64 * 1024, 'x');
    // `MSG_NOSIGNAL` turns a peer that has gone away into a failed send instead of a SIGPIPE,
    // which ends the loop.
    bool ok = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) > 0;
    while (ok && sent_ < 64u * 1024 * 1024) {
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      ok = n > 0;
      if (ok) sent_ += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because `serve` writes it on its own thread while `sent()` may read it from the test
  // thread.
  std::atomic<std::size_t> sent_{0};
  std::jthread thread_;
};

TEST(DeclarativeHttp, ABodyPastTheBoundIsRefusedAsItArrives) {
  // The same message is expected both for a body cut off while streaming and for one refused from
  // its declared length.
  const std::string refused =
      "failed to read response body: it is larger than 16777216 bytes (16 MiB), the most a tool "
      "reads";
  {
    EndlessBody server;
    auto result = run(http_tool(server.url(), config::HttpMethod::Get), "{}");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), refused);
  }
  // A declared length past the bound is refused before its body is read.
  Server declared([](const net::HttpServerRequest&, std::size_t) {
    // One byte past the bound is enough to be refused.
    return respond(200, std::string(kHttpMaxResponseBytes + 1, 'y'));
  });
  auto result = run(http_tool(declared.url(), config::HttpMethod::Get), "{}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), refused);
  // At the bound the body is read and cut as usual.
  Server at_bound([](const net::HttpServerRequest&, std::size_t) {
    // Exactly at the bound the body is accepted, then cut to 8000 chars like any success.
    return respond(200, std::string(kHttpMaxResponseBytes, 'z'));
  });
  EXPECT_EQ(run(http_tool(at_bound.url(), config::HttpMethod::Get), "{}"),
            std::string(8000, 'z') + "...\n[truncated at 8000 chars]");
}

TEST(DeclarativeHttp, ReasonPhrases) {
  const std::pair<std::uint16_t, std::string_view> cases[] = {{200, "OK"},
                                                              {404, "Not Found"},
                                                              {500, "Internal Server Error"},
                                                              {429, "Too Many Requests"},
                                                              {0, "<unknown status code>"},
                                                              {999, "<unknown status code>"}};
  // Unknown codes such as 0 and 999 map to the placeholder text seen in the 599 error above.
  for (const auto& [status, text] : cases)
    EXPECT_EQ(net::http_reason_phrase(status), text) << status;
}

}  // namespace
}  // namespace velk::runtime
