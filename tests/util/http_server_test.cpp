/*
 * These tests bind an HttpServer on a free loopback port, route POSTs on one literal path to a
 * handler, and call it through HttpClient. The checks cover what the server answers before a
 * handler runs (404, 405, 413), literal path matching, header passing, a throwing handler mapped
 * to 500, socket-address parsing, bind errors, and how stop waits for requests in flight but not
 * for idle connections.
 */
#include "util/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "util/http_client.hpp"

namespace velk::util {
namespace {

using namespace std::chrono_literals;

HttpServerResponse echo(const HttpServerRequest& request) {
  HttpServerResponse reply;
  reply.status = 200;
  reply.body = request.method + " " + request.path + " " + request.body;
  reply.content_type = "text/plain";
  return reply;
}

// Port 0 lets the system choose a free port, which the caller reads back through port(). A bind
// failure throws, so a test cannot go on with a null server. The route accepts only POST.
std::unique_ptr<HttpServer> serve(std::string path, HttpServerHandler handler = echo,
                                  HttpServerOptions options = {}) {
  auto server = HttpServer::bind("127.0.0.1", 0, options);
  if (!server) throw std::runtime_error(server.error().message);
  (*server)->start({std::move(path), {"POST"}, std::move(handler)});
  return std::move(*server);
}

std::expected<HttpResponse, HttpError> call(const HttpServer& server, std::string method,
                                            std::string target, std::string body = {}) {
  // One client is shared by all calls for the whole run. Each request gets a 20 s timeout so a
  // hung server fails the test instead of stalling it.
  static HttpClient client;
  HttpRequest request;
  request.method = std::move(method);
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + target;
  request.body = std::move(body);
  request.timeout = 20s;
  return client.send(request);
}

// The handler counter shows that only 200 answers reach the handler. Every 404, 405 and 413 is
// produced by the server itself.
TEST(HttpServerTest, AnswersWhatNeverReachesTheHandler) {
  std::atomic<int> calls{0};
  auto server = serve("/hooks/in", [&](const HttpServerRequest& r) {
    ++calls;
    return echo(r);
  });
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  // The query string is stripped before matching and is not part of request.path, hence the reply
  // "POST /hooks/in ". Paths match exactly: a trailing slash, a different case or a prefix finds
  // nothing. A body of exactly 2 MiB is accepted, and one more byte gives 413.
  const std::vector<Case> cases = {
      {"POST", "/hooks/in", "x", 200, "POST /hooks/in x"},
      {"POST", "/hooks/in?a=1", "", 200, "POST /hooks/in "},
      {"POST", "/hooks/in/", "x", 404, ""},
      {"POST", "/hooks/IN", "x", 404, ""},
      {"POST", "/hooks", "x", 404, ""},
      // Regular-expression characters in a path mean nothing.
      {"POST", "/hooks/i.", "x", 404, ""},
      {"GET", "/hooks/in", "", 405, ""},
      {"PUT", "/hooks/in", "x", 405, ""},
      {"GET", "/other", "", 404, ""},
      {"POST", "/hooks/in", std::string(2 * 1024 * 1024, 'a'), 200, ""},
      {"POST", "/hooks/in", std::string(2 * 1024 * 1024 + 1, 'a'), 413, ""},
  };
  int expected_calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " (" + std::to_string(c.body.size()) + " bytes)");
    auto reply = call(*server, c.method, c.target, c.body);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) ++expected_calls;
    // The 2 MiB case leaves the expected reply empty, so only its status is checked, not the
    // echoed body.
    if (!c.reply.empty()) {
      EXPECT_EQ(reply->body, c.reply);
    }
    if (c.status == 405) {
      EXPECT_EQ(reply->header("Allow"), "POST");
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(reply->body, "");
    }
  }
  EXPECT_EQ(calls.load(), expected_calls);
}

TEST(HttpServerTest, RegexCharactersInTheRouteAreLiteral) {
  auto server = serve("/a.b+(c)");
  auto good = call(*server, "POST", "/a.b+(c)", "q");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  auto other = call(*server, "POST", "/axb+(c)", "q");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST(HttpServerTest, HandlerHeadersAndAThrowingHandler) {
  auto server = serve("/h", [](const HttpServerRequest& r) -> HttpServerResponse {
    // A handler that throws becomes a 500 answer. The server keeps serving, as the second call
    // shows.
    if (r.body == "throw") throw std::runtime_error("boom");
    HttpServerResponse reply;
    reply.status = 401;
    // Header lookup on the request ignores case: the client sent X-Token and the handler asks for
    // x-token.
    reply.headers = {{"X-Seen", std::string(r.header("x-token").value_or("none"))}};
    return reply;
  });
  HttpClient client;
  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/h";
  request.headers = {{"X-Token", "abc"}};
  request.body = "b";
  auto reply = client.send(request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->header("X-Seen"), "abc");
  auto thrown = call(*server, "POST", "/h", "throw");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
}

TEST(HttpServerTest, AddressesAreLiteralsOnly) {
  struct Case {
    std::string text;
    std::string parsed;  // empty: refused
  };
  // Only numeric literals with a port from 0 to 65535 parse. IPv6 must be bracketed and comes back
  // in shortest form, so [0:0::1]:80 gives [::1]:80. Host names, shortened IPv4 and surrounding
  // whitespace are all refused with the same message.
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:1", "0.0.0.0:1"},
      {"[::1]:8080", "[::1]:8080"},
      {"[0:0::1]:80", "[::1]:80"},
      {"::1:8080", ""},
      {"localhost:8080", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:-1", ""},
      {"127.1:80", ""},
      {"[::1]", ""},
      {"[::1]8080", ""},
      {" 127.0.0.1:80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_socket_address(c.text);
    if (c.parsed.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, c.parsed);
    }
  }
}

TEST(HttpServerTest, ATakenPortIsRefusedWithTheSystemsReason) {
  auto first = HttpServer::bind("127.0.0.1", 0);
  ASSERT_TRUE(first);
  auto second = HttpServer::bind("127.0.0.1", (*first)->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, HttpServerErrorKind::Bind);
  EXPECT_EQ(second.error().address, "127.0.0.1:" + std::to_string((*first)->port()));
  EXPECT_EQ(second.error().message, "Address already in use (os error 98)");
  // localhost is refused as InvalidAddress, a different kind from the Bind error above, because it
  // is not a literal.
  auto bad = HttpServer::bind("localhost", 80);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, HttpServerErrorKind::InvalidAddress);
}

TEST(HttpServerTest, StopLetsARequestInProgressFinish) {
  std::latch entered(1);
  std::atomic<bool> release{false};
  auto server = serve("/slow", [&](const HttpServerRequest& r) {
    entered.count_down();
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return echo(r);
  });
  // The value starts as an error so a reply the caller never stored would fail the assertion
  // below.
  std::expected<HttpResponse, HttpError> reply = std::unexpected(HttpError{});
  std::thread caller([&] { reply = call(*server, "POST", "/slow", "late"); });
  entered.wait();
  // stop runs on its own thread while the handler is still inside. The reply arriving intact shows
  // that stop waits for the handler to return rather than cutting the connection.
  std::thread stopper([&] { server->stop(); });
  std::this_thread::sleep_for(50ms);
  release = true;
  stopper.join();
  caller.join();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "POST /slow late");
  // The port is closed now.
  auto after = call(*server, "POST", "/slow", "x");
  // After stop the port no longer accepts, so the client call fails outright rather than getting a
  // status.
  EXPECT_FALSE(after);
}

TEST(HttpServerTest, StopIsPromptWithIdleConnectionsAndBeforeStart) {
  auto server = serve("/p");
  ASSERT_TRUE(call(*server, "POST", "/p", "keep"));  // leaves a kept-alive connection
  auto begin = std::chrono::steady_clock::now();
  server->stop();
  server->stop();
  // A kept-alive idle connection must not hold stop up, and a second stop must return as well.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);

  auto idle = HttpServer::bind("127.0.0.1", 0);
  ASSERT_TRUE(idle);
  (*idle)->stop();
  (*idle)->start({"/", {"POST"}, echo});  // after stop: ignored
}

}  // namespace
}  // namespace velk::util
