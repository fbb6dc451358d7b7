/*
 * Tests HttpClient against a FakeModelServer that replays scripted replies, records each request
 * it receives with its headers in order, and counts connections. The fixture gives every test a
 * fresh server and client. A test scripts the replies, calls client.send, and then checks both the
 * returned HttpResponse or HttpError and what the server recorded. The tests cover header and body
 * passthrough, refusal of bad requests before any connection is made, redirects, cancellation by
 * stop token, connection reuse, concurrent calls and each failure kind, and a last test checks how
 * describe masks values.
 */
#include "net/http_client.hpp"

#include "support/fake_model_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

namespace velk::net {
namespace {

using testing::FakeModelServer;
using namespace std::chrono_literals;

// A loopback port nobody listens on.
std::uint16_t closed_port() {
  // The address is zero-initialised, so sin_port is 0 and bind takes a free ephemeral port, which
  // getsockname then reads back. The socket is closed without ever listening, so a connect to that
  // port is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Header names as a list, for comparing what went over the wire.
std::vector<std::string> names(const testing::RecordedRequest& request) {
  // Keeps only the names, in the order they were recorded, so a test can check both which headers
  // went out and their order.
  std::vector<std::string> out;
  for (const auto& [name, value] : request.headers) out.push_back(name);
  return out;
}

class HttpClientTest : public ::testing::Test {
 protected:
  FakeModelServer server;
  HttpClient client;
};

TEST_F(HttpClientTest, PostSendsExactlyTheGivenHeadersAndBody) {
  server.script({{"status", 201}, {"headers", {{"X-Reply", "yes"}}}, {"body", "done"}});
  HttpRequest request;
  request.method = "POST";
  request.url = server.url() + "/v1/things?a=1";
  // The x-empty header has an empty value and is still expected to go out, with that empty value.
  request.headers = {{"authorization", "Bearer k", true}, {"x-empty", ""}};
  request.body = R"({"a":1})";
  request.content_type = "application/json";
  auto response = client.send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "done");
  EXPECT_EQ(response->header("x-reply"), "yes");
  // The reply's Content-Length is 4 because the scripted body is "done".
  EXPECT_EQ(response->header("content-length"), "4");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/things?a=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  // The client adds Host and Accept ahead of the given headers, then content-type and
  // Content-Length after them. The given names keep their own case and order.
  EXPECT_EQ(names(seen[0]), (std::vector<std::string>{"Host", "Accept", "authorization", "x-empty",
                                                      "content-type", "Content-Length"}));
  EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
  EXPECT_EQ(seen[0].header("x-empty"), "");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
}

// Sends a 2 << 20 = 2,097,152 byte body with no content_type set. The server must receive the
// whole body with no Content-Type header and no Expect header.
TEST_F(HttpClientTest, BodyWithoutTypeGetsNoFormTypeAndLargeBodiesNoExpect) {
  HttpRequest request;
  request.method = "PUT";
  request.url = server.url() + "/put";
  request.body = std::string(2 << 20, 'x');
  server.script({{"status", 200}});
  ASSERT_TRUE(client.send(request));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body.size(), request.body.size());
  EXPECT_FALSE(seen[0].header("content-type"));
  EXPECT_FALSE(seen[0].header("expect"));
}

TEST_F(HttpClientTest, RefusesBadRequestsBeforeConnecting) {
  struct Case {
    const char* what;
    HttpRequest request;
  };
  // Builds a request to the live server that differs only in its one header, so any refusal comes
  // from that header alone.
  auto with_header = [&](std::string name, std::string value) {
    HttpRequest request;
    request.url = server.url() + "/x";
    request.headers = {{std::move(name), std::move(value)}};
    return request;
  };
  auto with_url = [](std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
  };
  HttpRequest bad_method = with_url(server.url() + "/x");
  bad_method.method = "GE T";
  HttpRequest bad_type = with_url(server.url() + "/x");
  bad_type.body = "a";
  bad_type.content_type = "text/plain\r\nx-injected: 1";
  std::vector<Case> cases = {
      {"CR LF in a value", with_header("x-key", "abc\r\nx-injected: 1")},
      {"LF in a value", with_header("x-key", "abc\n")},
      {"CR at the end", with_header("x-key", "abc\r")},
      {"NUL in a value", with_header("x-key", std::string("a\0b", 3))},
      {"other control byte", with_header("x-key", "a\x01")},
      {"DEL", with_header("x-key", "a\x7f")},
      {"space in a name", with_header("x key", "v")},
      {"colon in a name", with_header("x:key", "v")},
      {"empty name", with_header("", "v")},
      {"CR in a content type", bad_type},
      {"bad method", bad_method},
      {"ftp scheme", with_url("ftp://127.0.0.1/x")},
      {"file scheme", with_url("file:///etc/passwd")},
      {"no scheme", with_url("127.0.0.1/x")},
      {"not a URL", with_url("http://exa mple.com/")},
      {"control byte in the URL", with_url(server.url() + "/a\r\nb")},
  };
  for (const auto& c : cases) {
    auto response = client.send(c.request);
    ASSERT_FALSE(response) << c.what;
    EXPECT_EQ(response.error().kind, HttpErrorKind::InvalidRequest) << c.what;
    // The error text must not echo the refused value, so "abc" from the header cases never appears
    // in a message.
    EXPECT_EQ(response.error().message.find("abc"), std::string::npos) << c.what;
  }
  // Neither a request nor a connection reached the server, which shows every case was refused
  // before connecting.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connections(), 0);
  // A tab is allowed in a value.
  EXPECT_TRUE(client.send(with_header("x-key", "a\tb")));
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyWhenAsked) {
  nlohmann::json redirect = {{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}};
  // Two 302 replies pointing to a relative Location, then a 200 reply with a body.
  server.script({redirect, redirect, {{"status", 200}, {"body", "there"}}});
  HttpRequest request;
  request.url = server.url() + "/start";
  auto first = client.send(request);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
  // Without follow_redirects, the 302 comes back as the response and only one request is sent.
  EXPECT_EQ(server.requests().size(), 1u);

  request.follow_redirects = true;
  auto second = client.send(request);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "there");
  // The final response carries the 200 reply's headers only, so no Location header is left over
  // from the redirect.
  EXPECT_FALSE(second->header("location"));
  auto seen = server.requests();
  // Three requests in all: /start from the first call, then /start and /elsewhere from the second
  // call, which used up the second 302.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].path, "/elsewhere");
}

TEST_F(HttpClientTest, StopEndsAHangingCallAtOnce) {
  server.script({{"hang", true}});
  HttpRequest request;
  request.url = server.url() + "/hang";
  std::stop_source stop;
  // The stop time is kept as a raw steady_clock tick count in an atomic so the main thread can
  // read it after the join.
  std::atomic<std::chrono::steady_clock::rep> stopped_at{0};
  std::jthread stopper([&] {
    // Once the server holds the request the call is hanging: only the stop can end it.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    // Waits until the server has recorded the request, giving up after 60 s so the stopper thread
    // cannot spin forever.
    while (server.requests().empty() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(5ms);
    stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
    stop.request_stop();
  });
  auto response = client.send(request, stop.get_token());
  const auto returned = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Cancelled);
  // The stop wakes the transfer itself; the bound only allows for a starved machine.
  EXPECT_LT(returned - std::chrono::steady_clock::time_point(
                           std::chrono::steady_clock::duration(stopped_at.load())),
            10s);

  // An already stopped token sends nothing.
  auto again = client.send(request, stop.get_token());
  // A token that is already stopped gives Cancelled, and the server's count stays at 1.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, SequentialCallsReuseOneConnection) {
  HttpRequest request;
  request.method = "POST";
  request.url = server.url() + "/v1/chat/completions";
  request.body = "{}";
  request.content_type = "application/json";
  for (int i = 0; i < 3; ++i) {
    auto response = client.send(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
  }
  EXPECT_EQ(server.requests().size(), 3u);
  // One connection for three sequential calls shows that the client keeps the connection open and
  // reuses it.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, ConcurrentCallsAreInFlightTogether) {
  // Each reply is held until both requests wait at the server at the same time.
  server.script({{{"barrier", 2}, {"body", "a"}}, {{"barrier", 2}, {"body", "b"}}});
  HttpRequest request;
  request.url = server.url() + "/together";
  std::expected<HttpResponse, HttpError> results[2];
  {
    std::jthread first([&] { results[0] = client.send(request); });
    std::jthread second([&] { results[1] = client.send(request); });
  }
  std::set<std::string> bodies;
  for (auto& result : results) {
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, 200);
    bodies.insert(result->body);
  }
  // Compared as a set, because which thread receives "a" and which receives "b" is not fixed.
  EXPECT_EQ(bodies, (std::set<std::string>{"a", "b"}));
}

TEST_F(HttpClientTest, TransportFailuresAreErrorValues) {
  HttpRequest slow;
  slow.url = server.url() + "/slow";
  // The 200 ms limit is expected to run out before the delayed reply arrives, giving the Timeout
  // kind.
  slow.timeout = 200ms;
  server.script({{"delay", 3}});
  auto timed_out = client.send(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, HttpErrorKind::Timeout);

  HttpRequest nowhere;
  nowhere.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  auto refused = client.send(nowhere);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect);
  EXPECT_FALSE(refused.error().message.empty());

  HttpRequest big;
  big.url = server.url() + "/big";
  // A 100-byte body against a 10-byte limit gives the TooLarge kind.
  big.max_response_bytes = 10;
  server.script({{"body", std::string(100, 'x')}});
  auto too_large = client.send(big);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, HttpErrorKind::TooLarge);

  HttpRequest dropped;
  dropped.url = server.url() + "/drop";
  // The scripted reply closes the connection without answering, which gives the Transfer kind.
  server.script({{"close", true}});
  auto closed = client.send(dropped);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, HttpErrorKind::Transfer);
}

TEST(HttpDescribe, MasksSensitiveValues) {
  HttpRequest request;
  request.method = "POST";
  request.url = "https://api.example.com/bot123:secret/send";
  request.headers = {{"authorization", "Bearer sk-secret", true}, {"x-trace", "t1"}};
  request.body = "{}";
  request.content_type = "application/json";
  // describe prints the method, each header (authorization as <redacted>), the content type and
  // only the body's size. The URL is left out entirely, so "secret" in its path never shows up
  // either.
  std::string text = describe(request);
  EXPECT_EQ(text,
            "POST [authorization: <redacted>, x-trace: t1, content-type: application/json] body: 2 "
            "bytes");
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace velk::net
