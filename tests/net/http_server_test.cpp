#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/http_client.hpp"
#include "net/http_request.hpp"
#include "support/eventually.hpp"

namespace velk::net {
namespace {

using namespace std::chrono_literals;

HttpServerResponse echo(const HttpServerRequest& request) {
  HttpServerResponse reply;
  reply.status = 200;
  reply.body = request.method + " " + request.path + " " + request.body;
  reply.content_type = "text/plain";
  return reply;
}

std::unique_ptr<HttpServer> serve(std::string path, HttpServerHandler handler = echo,
                                  HttpServerOptions options = {}) {
  auto server = HttpServer::bind("127.0.0.1", 0, options);
  if (!server) throw std::runtime_error(server.error().message);
  (*server)->start({std::move(path), {"POST"}, std::move(handler)});
  return std::move(*server);
}

std::expected<HttpResponse, HttpError> call(const HttpServer& server, std::string method,
                                            std::string target, std::string body = {}) {
  static HttpClient client;
  HttpRequest request;
  request.method = std::move(method);
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + target;
  request.body = std::move(body);
  request.timeout = 20s;
  return client.send(request);
}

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

// A raw client connection, for what a library client would not send.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd_for_test() const { return fd_; }
  bool send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
  }
  // Everything the server sends until it closes the connection (or 30 s pass).
  std::string read_all() {
    std::string out;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) break;
      out.append(buf, std::size_t(got));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(HttpServerTest, BodiesAreReadWholeWhateverTheirTypeOrFraming) {
  auto server = serve("/in");
  HttpClient client;
  HttpRequest form;
  form.method = "POST";
  form.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/in";
  form.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  form.body = "a=" + std::string(9000, 'b');
  form.timeout = 20s;
  auto reply = client.send(form);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "POST /in " + form.body);

  struct Case {
    std::string name, request, reply_start, reply_end;
  };
  const std::vector<Case> cases = {
      {"chunked",
       "POST /in HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: "
       "v\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "POST /in abcde"},
      {"expect", "POST /in HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", "POST /in hi"},
      {"encoded path", "POST /%69n?q=1 HTTP/1.0\r\nContent-Length: 1\r\n\r\nz",
       "HTTP/1.1 200 OK\r\n", "POST /in z"},
      {"two lengths", "POST /in HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request\r\n", "\r\n\r\n"},
      {"length and chunked",
       "POST /in HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", "\r\n\r\n"},
      {"bad chunk", "POST /in HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request\r\n", "\r\n\r\n"},
      {"too long, dropped as it comes",
       "POST /in HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n" + std::string(2097153, 'x'),
       "HTTP/1.1 413 Payload Too Large\r\n", "\r\n\r\n"},
      {"refused path", "POST /out HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 404 Not Found\r\n", "\r\n\r\n"},
      {"version", "POST /in HTTP/2.0\r\n\r\n", "HTTP/1.1 505 ", "\r\n\r\n"},
      {"folded header", "POST /in HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "HTTP/1.1 400 ", "\r\n\r\n"},
      {"head too long", "POST /in HTTP/1.1\r\nA: " + std::string(kMaxRequestHead, 'a'),
       "HTTP/1.1 431 ", "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(server->port());
    ASSERT_TRUE(raw.connected());
    if (c.name == "expect") {
      ASSERT_TRUE(raw.send(c.request));
      // The body goes only once the server has asked for it.
      char buf[64] = {};
      ASSERT_GT(::recv(raw.fd_for_test(), buf, sizeof buf, 0), 0);
      EXPECT_EQ(std::string(buf), "HTTP/1.1 100 Continue\r\n\r\n");
      ASSERT_TRUE(raw.send("hi"));
      std::string rest = "HTTP/1.1 100 Continue\r\n\r\n" + raw.read_all();
      EXPECT_TRUE(rest.starts_with(c.reply_start)) << rest;
      EXPECT_TRUE(rest.ends_with(c.reply_end)) << rest;
      continue;
    }
    ASSERT_TRUE(raw.send(c.request));
    std::string got = raw.read_all();
    EXPECT_TRUE(got.starts_with(c.reply_start)) << got.substr(0, 200);
    EXPECT_TRUE(got.ends_with(c.reply_end)) << got.substr(0, 200);
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
  }
}

TEST(HttpServerTest, SlowSendersNeitherStarveOthersNorOutstayTheirDeadline) {
  HttpServerOptions options;
  options.request_timeout = 1500ms;
  auto server = serve("/in", echo, options);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send("POST /in HTTP/1.1\r\nHost: x\r\n"));
  }
  // More than the workers, yet a whole request is answered at once.
  const auto begin = std::chrono::steady_clock::now();
  auto reply = call(*server, "POST", "/in", "quick");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "POST /in quick");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  // A request not read whole in time is answered 408 and closed.
  std::string late = slow.front()->read_all();
  EXPECT_TRUE(late.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << late;
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s);
}

// The bytes `client` sent that the server has not read yet: the receive queue of the server's
// end of the connection in the kernel's IPv4 table; nullopt while that end is not listed.
std::optional<std::size_t> unread_by_server(std::uint16_t server_port, const RawClient& client) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(client.fd_for_test(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return std::nullopt;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, ours, theirs, state, queues;
    fields >> slot >> ours >> theirs >> state >> queues;
    if (state != "01") continue;
    if (std::stoul(ours.substr(ours.find(':') + 1), nullptr, 16) != server_port) continue;
    if (std::stoul(theirs.substr(theirs.find(':') + 1), nullptr, 16) != ntohs(local.sin_port))
      continue;
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

TEST(HttpServerTest, AWholeRequestNeverWaitsForASlowClientsNextLine) {
  HttpServerOptions options;
  options.request_timeout = 120s;  // the slow clients stay for the whole test
  auto server = serve("/in", echo, options);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(slow.back()->send("POST /in HTTP/1.1\r\nHost: x\r\n"));
  }
  // Ways a quick client's request arrives: whole, head then body (as most client libraries
  // send it), and cut inside the empty line that ends the head.
  const std::string head = "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";
  const std::vector<std::vector<std::string>> arrivals = {
      {head + "quick"},
      {head, "quick"},
      {head.substr(0, head.size() - 3), head.substr(head.size() - 3) + "qu", "ick"},
  };
  int line = 0;
  for (const auto& pieces : arrivals) {
    // Each slow client has just sent a line, then stays silent until the quick one is
    // answered: a server that waited for any slow client's next line would never answer.
    for (auto& s : slow) ASSERT_TRUE(s->send("X-Line-" + std::to_string(line) + ": x\r\n"));
    ++line;
    RawClient quick(server->port());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      ASSERT_TRUE(quick.send(pieces[i]));
      // Each piece but the last is read by itself before the next is sent.
      if (i + 1 < pieces.size()) {
        ASSERT_TRUE(velk::testing::eventually(
            [&] { return unread_by_server(server->port(), quick) == std::size_t{0}; }));
      }
    }
    const std::string reply = quick.read_all();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << pieces.size() << ": " << reply;
    EXPECT_TRUE(reply.ends_with("POST /in quick")) << reply;
  }
  // The slow clients were held, not answered or closed to make way.
  char probe;
  for (auto& s : slow) EXPECT_LT(::recv(s->fd_for_test(), &probe, 1, MSG_DONTWAIT | MSG_PEEK), 0);
}

// Sends `piece` again and again after `start` until the server answers (or 64 MiB went);
// the bytes sent after the head and the reply.
std::pair<std::size_t, std::string> flood(std::uint16_t port, const std::string& start,
                                          const std::string& first, const std::string& piece) {
  RawClient raw(port);
  std::size_t sent = 0;
  if (!raw.connected() || !raw.send(start) || !raw.send(first)) return {0, ""};
  char probe[64];
  while (sent < 64u * 1024 * 1024) {
    if (::recv(raw.fd_for_test(), probe, sizeof probe, MSG_DONTWAIT | MSG_PEEK) > 0) break;
    if (!raw.send(piece)) break;
    sent += piece.size();
  }
  return {sent, raw.read_all()};
}

TEST(HttpServerTest, ChunkedFramingIsCutOffAtItsBoundWhileOthersAreServed) {
  auto server = serve("/in");
  const std::string start = "POST /in HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string extension = "1;" + std::string(1000, 'x') + "\r\n{\r\n";
  const std::string trailer = "X-T: " + std::string(1000, 'y') + "\r\n";
  std::vector<std::thread> clients;
  std::vector<std::pair<std::size_t, std::string>> results(8);
  for (std::size_t i = 0; i < results.size(); ++i)
    clients.emplace_back([&, i] {
      results[i] = i % 2 == 0 ? flood(server->port(), start, "", extension)
                              : flood(server->port(), start, "0\r\n", trailer);
    });
  // Meanwhile an ordinary post is answered at once.
  auto reply = call(*server, "POST", "/in", "quick");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "POST /in quick");
  for (auto& t : clients) t.join();
  for (const auto& [sent, answer] : results) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 80);
    // The bound, and what the sockets' buffers held on the way.
    EXPECT_LT(sent, 16u * 1024 * 1024);
  }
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
    if (r.body == "throw") throw std::runtime_error("boom");
    HttpServerResponse reply;
    reply.status = 401;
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
  auto bad = HttpServer::bind("localhost", 80);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, HttpServerErrorKind::InvalidAddress);
}

TEST(HttpServerTest, StopLetsARequestInProgressFinish) {
  std::latch entered(1);
  std::latch released(1);
  auto server = serve("/slow", [&](const HttpServerRequest& r) {
    entered.count_down();
    released.wait();
    return echo(r);
  });
  std::expected<HttpResponse, HttpError> reply = std::unexpected(HttpError{});
  std::thread caller([&] { reply = call(*server, "POST", "/slow", "late"); });
  entered.wait();
  std::thread stopper([&] { server->stop(); });
  // The stop is under way once the port refuses new connections; the handler still holds the
  // request.
  EXPECT_TRUE(velk::testing::eventually([&] { return !RawClient(server->port()).connected(); }));
  released.count_down();
  stopper.join();
  caller.join();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "POST /slow late");
  // The port is closed now.
  auto after = call(*server, "POST", "/slow", "x");
  EXPECT_FALSE(after);
}

TEST(HttpServerTest, StopIsBoundedByItsTimeoutWhateverAHandlerDoes) {
  // Shared with the handler: its worker is left behind and may outlive this test's frame.
  auto entered = std::make_shared<std::latch>(1);
  auto released = std::make_shared<std::latch>(1);
  HttpServerOptions options;
  options.stop_timeout = 300ms;
  auto server = serve(
      "/stuck",
      [entered, released](const HttpServerRequest& r) {
        entered->count_down();
        released->wait();
        return echo(r);
      },
      options);
  std::expected<HttpResponse, HttpError> reply = std::unexpected(HttpError{});
  std::thread caller([&] { reply = call(*server, "POST", "/stuck", "x"); });
  entered->wait();
  const auto begin = std::chrono::steady_clock::now();
  server->stop();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);  // the timeout, and room for a busy machine
  caller.join();
  EXPECT_FALSE(reply);  // closed unanswered
  released->count_down();
}

TEST(HttpServerTest, StopIsPromptWithIdleConnectionsAndBeforeStart) {
  auto server = serve("/p");
  ASSERT_TRUE(call(*server, "POST", "/p", "keep"));  // leaves a kept-alive connection
  auto begin = std::chrono::steady_clock::now();
  server->stop();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);

  auto idle = HttpServer::bind("127.0.0.1", 0);
  ASSERT_TRUE(idle);
  (*idle)->stop();
  (*idle)->start({"/", {"POST"}, echo});  // after stop: ignored
}

}  // namespace
}  // namespace velk::net

namespace velk::net {
namespace {

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// The connections waiting in the accept queue of the IPv4 socket listening on `port`: the kernel
// shows it as the receive queue of a listening socket; nullopt when no such socket is listed.
std::optional<std::size_t> accept_queue(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

TEST(HttpServerTest, ClientsThatNeverCloseHoldNoWorker) {
  HttpServerOptions options;
  options.worker_threads = 1;
  options.request_timeout = 300ms;
  options.write_timeout = 30s;  // what a client is given to read its reply and close
  auto server = serve("/in", echo, options);
  // Idle clients that time out together are answered 408 without a worker...
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 150; ++i) idle.push_back(std::make_unique<RawClient>(server->port()));
  // ...and one that takes its reply but never closes keeps none either.
  RawClient keeps(server->port());
  ASSERT_TRUE(keeps.send("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nk"));
  std::string timed_out = idle.front()->read_all();
  EXPECT_TRUE(timed_out.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << timed_out;
  for (int i = 0; i < 3; ++i) {
    auto reply = call(*server, "POST", "/in", "next");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "POST /in next");
  }
}

TEST(HttpServerTest, ANewConnectionAtTheBoundDisplacesTheOldestIdleOne) {
  HttpServerOptions options;
  options.max_connections = 16;
  options.request_timeout = 120s;
  auto server = serve("/in", echo, options);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Long before any idle client times out, quick requests get through.
  for (int i = 0; i < 3; ++i) {
    auto reply = call(*server, "POST", "/in", "quick");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "POST /in quick");
  }
  std::string displaced = idle.front()->read_all();
  EXPECT_TRUE(displaced.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << displaced;
}

TEST(HttpServerTest, ConnectionsBeyondTheBoundWaitInTheBacklog) {
  std::latch release(1);
  std::latch entered(1);
  HttpServerOptions options;
  options.max_connections = 16;
  options.worker_threads = 1;
  auto server = serve(
      "/in",
      [&](const HttpServerRequest& r) {
        entered.count_down();
        release.wait();
        return echo(r);
      },
      options);
  // Opened on every way out of the test, so a failed check never leaves the worker held.
  struct Opener {
    std::latch& latch;
    ~Opener() {
      if (!latch.try_wait()) latch.count_down();
    }
  } opener{release};
  const std::size_t before = open_descriptors();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 48; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(clients.back()->send("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n" +
                                     std::to_string(i % 10) + "!"));
  }
  entered.wait();
  // The server holds at most its bound however long the handler takes: the other 32 stay in
  // the kernel's accept queue (a server taking them would empty it), and the clients' own
  // descriptors are the other 48.
  EXPECT_TRUE(velk::testing::eventually([&] { return accept_queue(server->port()) == 48 - 16; }))
      << accept_queue(server->port()).value_or(0);
  EXPECT_LE(open_descriptors(), before + 48 + 16 + 2);
  release.count_down();
  for (int i = 0; i < 48; ++i) {
    std::string reply = clients[i]->read_all();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << reply;
    EXPECT_TRUE(reply.ends_with("POST /in " + std::to_string(i % 10) + "!")) << reply;
  }
}

}  // namespace
}  // namespace velk::net
