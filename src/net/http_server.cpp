#include "net/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/os_error.hpp"
#include "net/http_request.hpp"
#include "net/http_status.hpp"
#include "util/worker_pool.hpp"

namespace velk::net {

namespace {

constexpr std::string_view kBadAddress = "invalid socket address syntax";

using util::ascii::iequal;

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string text;
};

std::optional<std::uint16_t> parse_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint32_t(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return std::uint16_t(value);
}

std::expected<SocketAddress, std::string> parse_address(std::string_view text) {
  SocketAddress out;
  std::string host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected(std::string(kBadAddress));
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(kBadAddress));
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  auto port = parse_port(port_text);
  if (!port) return std::unexpected(std::string(kBadAddress));
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(*port);
    if (host.find('%') != std::string::npos ||
        inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1)
      return std::unexpected(std::string(kBadAddress));
    std::memcpy(&out.storage, &sa, sizeof sa);
    out.length = sizeof sa;
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &sa.sin6_addr, buf, sizeof buf);
    out.text = fmt::format("[{}]:{}", buf, *port);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(*port);
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
      return std::unexpected(std::string(kBadAddress));
    std::memcpy(&out.storage, &sa, sizeof sa);
    out.length = sizeof sa;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
    out.text = fmt::format("{}:{}", buf, *port);
  }
  return out;
}

using util::os_error_text;

// Creates, binds and sets listening a socket; returns the descriptor or the errno.
std::expected<int, int> open_listener(const SocketAddress& addr) {
  int fd = ::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

bool safe_header_text(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

// The reply as it goes on the wire; the server owns the framing headers.
std::string serialize_reply(const HttpServerResponse& reply) {
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\n", reply.status, http_reason_phrase(reply.status));
  for (const auto& [name, value] : reply.headers) {
    if (util::ascii::iequal(name, "Content-Length") || util::ascii::iequal(name, "Connection") ||
        iequal(name, "Transfer-Encoding") || (reply.content_type && iequal(name, "Content-Type")))
      continue;
    if (name.empty() || !safe_header_text(name) || !safe_header_text(value)) continue;
    out += fmt::format("{}: {}\r\n", name, value);
  }
  if (reply.content_type && safe_header_text(*reply.content_type))
    out += fmt::format("Content-Type: {}\r\n", *reply.content_type);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.body.size());
  out += reply.body;
  return out;
}

std::string peer_text(const sockaddr_storage& peer) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, buf, sizeof buf);
  else if (peer.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, buf, sizeof buf);
  return buf;
}

// Owns one connection's descriptor.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  Socket(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Writes `data` whole before `deadline`, waiting for room as needed; false when the peer is
// gone or too slow.
bool write_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) < 0 &&
        errno != EINTR)
      return false;
  }
  return true;
}

// Sends the reply, then lets the peer read it before the connection goes: closing with unread
// bytes still arriving would reset the connection and could discard the reply.
void send_reply(Socket socket, const HttpServerResponse& reply,
                std::chrono::milliseconds write_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + write_timeout;
  if (!write_all(socket.fd(), serialize_reply(reply), deadline)) return;
  ::shutdown(socket.fd(), SHUT_WR);
  char sink[4096];
  for (;;) {
    ssize_t got = ::recv(socket.fd(), sink, sizeof sink, MSG_DONTWAIT);
    if (got > 0) continue;
    if (got == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 200))) <= 0) return;
  }
}

HttpServerResponse status_reply(std::uint16_t status) {
  HttpServerResponse reply;
  reply.status = status;
  return reply;
}

}  // namespace

std::expected<std::string, std::string> parse_socket_address(std::string_view text) {
  auto addr = parse_address(text);
  if (!addr) return std::unexpected(addr.error());
  return addr->text;
}

std::optional<std::string_view> HttpServerRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (util::ascii::iequal(key, name)) return std::string_view(value);
  return std::nullopt;
}

struct HttpServer::Impl {
  // One connection whose request is still being read.
  struct Reading {
    int fd = -1;
    std::string remote;
    std::string buffer;
    std::chrono::steady_clock::time_point deadline;
    std::optional<HttpRequestHead> head;
    bool continued = false;  // "100 Continue" sent
    // Refused once the head was in: the reply's status, and the body bytes still to drop.
    std::uint16_t refusal = 0;
    std::uint64_t to_drop = 0;
  };

  SocketAddress addr;
  HttpServerOptions options;
  std::uint16_t port = 0;
  int listener = -1;
  int wake[2] = {-1, -1};  // written once to end the reading thread
  std::shared_ptr<const HttpRoute> route;
  std::string allow;
  std::unique_ptr<util::WorkerPool> workers;
  std::mutex mutex;  // guards thread, started and stopped
  std::jthread thread;
  bool started = false;
  bool stopped = false;

  void read_loop();
  // Reads what `c` has to give; true while the connection stays with the reading thread.
  bool on_readable(Reading& c);
  // Takes the connection away from the reading thread to a worker with its reply or request.
  void hand_off(Reading& c, std::optional<HttpServerRequest> request, std::uint16_t status);
  // Settles what the head allows: `c.refusal` is set when the request is refused.
  void judge_head(Reading& c);
};

namespace {

HttpServerResponse handle(const HttpRoute& route, const HttpServerRequest& request) {
  try {
    return route.handler(request);
  } catch (...) {
    return status_reply(500);
  }
}

}  // namespace

void HttpServer::Impl::hand_off(Reading& c, std::optional<HttpServerRequest> request,
                                std::uint16_t status) {
  Socket socket(std::exchange(c.fd, -1));
  const std::chrono::milliseconds write_timeout = options.write_timeout;
  HttpServerResponse refused = status_reply(status);
  if (status == 405) refused.headers.emplace_back("Allow", allow);
  // The task holds only its own values: a worker left behind by a stuck handler outlives the
  // server.
  auto task = [route = route, socket = std::make_shared<Socket>(std::move(socket)),
               request = std::move(request), refused = std::move(refused),
               write_timeout](std::stop_token) {
    HttpServerResponse reply = request ? handle(*route, *request) : refused;
    send_reply(std::move(*socket), reply, write_timeout);
  };
  // No worker to be had: the connection closes unanswered, as an overloaded server's would.
  (void)workers->submit(std::move(task));
}

void HttpServer::Impl::judge_head(Reading& c) {
  const HttpRequestHead& head = *c.head;
  if (head.path != route->path) {
    c.refusal = 404;
  } else if (std::find(route->methods.begin(), route->methods.end(), head.method) ==
             route->methods.end()) {
    c.refusal = 405;
  } else if (head.framing == HttpRequestHead::Framing::Length &&
             head.content_length > options.max_body_bytes) {
    c.refusal = 413;
  } else {
    return;
  }
  // A body framed by its length is dropped as it comes, so the reply reaches a client that is
  // still sending; any other body is cut off with the reply.
  if (head.framing == HttpRequestHead::Framing::Length) {
    const std::uint64_t buffered = c.buffer.size() - head.size;
    c.to_drop = head.content_length > buffered ? head.content_length - buffered : 0;
  }
  c.buffer.clear();
}

bool HttpServer::Impl::on_readable(Reading& c) {
  char chunk[64 * 1024];
  ssize_t got = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (got <= 0) return false;  // the client went away before its request was whole
  std::string_view data(chunk, static_cast<std::size_t>(got));

  if (c.refusal != 0) {
    c.to_drop -= std::min<std::uint64_t>(c.to_drop, data.size());
    if (c.to_drop == 0) hand_off(c, std::nullopt, c.refusal);
    return c.fd >= 0;
  }
  c.buffer.append(data);
  if (!c.head) {
    auto head = read_request_head(c.buffer);
    if (!head) {
      hand_off(c, std::nullopt, head.error());
      return false;
    }
    if (!*head) return true;
    c.head = std::move(**head);
    judge_head(c);
    if (c.refusal != 0) {
      if (c.to_drop == 0) hand_off(c, std::nullopt, c.refusal);
      return c.fd >= 0;
    }
  }
  std::string_view rest = std::string_view(c.buffer).substr(c.head->size);
  auto body = read_request_body(*c.head, rest, options.max_body_bytes);
  if (!body) {
    hand_off(c, std::nullopt, body.error());
    return false;
  }
  if (!*body) {
    if (c.head->expect_continue && !c.continued) {
      // The client waits for this before it sends its body; a lost one only costs it its wait.
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      c.continued = true;
      (void)::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return true;
  }
  HttpServerRequest request;
  request.method = std::move(c.head->method);
  request.path = std::move(c.head->path);
  request.headers = std::move(c.head->headers);
  request.body = std::move(**body);
  request.remote_addr = std::move(c.remote);
  hand_off(c, std::move(request), 200);
  return false;
}

void HttpServer::Impl::read_loop() {
  std::vector<Reading> reading;
  // However the loop ends, the connections still being read close unanswered.
  struct CloseAll {
    std::vector<Reading>& reading;
    ~CloseAll() {
      for (auto& c : reading)
        if (c.fd >= 0) ::close(c.fd);
    }
  } close_all{reading};
  std::vector<pollfd> polled;
  auto accept_pause = std::chrono::steady_clock::time_point{};
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Requests past their deadline are answered 408; the clients get no more time.
    for (auto& c : reading)
      if (c.fd >= 0 && now >= c.deadline) hand_off(c, std::nullopt, c.refusal ? c.refusal : 408);
    std::erase_if(reading, [](const Reading& c) { return c.fd < 0; });

    polled.clear();
    polled.push_back({wake[0], POLLIN, 0});
    const bool accepting = reading.size() < options.max_connections && now >= accept_pause;
    polled.push_back({accepting ? listener : -1, POLLIN, 0});
    auto next = now + std::chrono::seconds(1);
    if (!accepting && accept_pause > now) next = std::min(next, accept_pause);
    for (const auto& c : reading) {
      polled.push_back({c.fd, POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
    int ready = ::poll(polled.data(), polled.size(),
                       static_cast<int>(std::max<std::int64_t>(0, wait.count()) + 1));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (polled[0].revents != 0) return;  // stop
    for (std::size_t i = 0; i < reading.size(); ++i) {
      const short events = polled[i + 2].revents;
      if (events == 0) continue;
      Reading& c = reading[i];
      if (!on_readable(c) && c.fd >= 0) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
    if (accepting && polled[1].revents != 0) {
      for (int n = 0; n < 64 && reading.size() < options.max_connections; ++n) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          // Out of descriptors: leave the rest in the backlog for a moment.
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            accept_pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
          break;
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        reading.push_back(
            Reading{.fd = fd,
                    .remote = peer_text(peer),
                    .buffer = {},
                    .deadline = std::chrono::steady_clock::now() + options.request_timeout,
                    .head = std::nullopt,
                    .continued = false,
                    .refusal = 0,
                    .to_drop = 0});
      }
    }
  }
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  stop();
}

std::expected<std::unique_ptr<HttpServer>, HttpServerError> HttpServer::bind(
    std::string_view host, std::uint16_t port, HttpServerOptions options) {
  auto addr = parse_address(fmt::format("{}:{}", host, port));
  if (!addr)
    return std::unexpected(HttpServerError{.kind = HttpServerErrorKind::InvalidAddress,
                                           .message = addr.error(),
                                           .address = std::string(),
                                           .os_error = 0});
  auto fd = open_listener(*addr);
  if (!fd)
    return std::unexpected(HttpServerError{.kind = HttpServerErrorKind::Bind,
                                           .message = os_error_text(fd.error()),
                                           .address = addr->text,
                                           .os_error = fd.error()});

  auto impl = std::make_unique<Impl>();
  impl->addr = std::move(*addr);
  impl->options = options;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    if (bound.ss_family == AF_INET)
      impl->port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    else
      impl->port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  // A port picked by the system is part of the address from now on (also for re-binding).
  if (impl->addr.storage.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&impl->addr.storage)->sin_port = htons(impl->port);
  else
    reinterpret_cast<sockaddr_in6*>(&impl->addr.storage)->sin6_port = htons(impl->port);
  auto colon = impl->addr.text.rfind(':');
  impl->addr.text = fmt::format("{}:{}", impl->addr.text.substr(0, colon), impl->port);
  impl->listener = *fd;
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(*fd);
    return std::unexpected(HttpServerError{.kind = HttpServerErrorKind::Bind,
                                           .message = os_error_text(err),
                                           .address = impl->addr.text,
                                           .os_error = err});
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const noexcept {
  return impl_->port;
}

const std::string& HttpServer::address() const noexcept {
  return impl_->addr.text;
}

void HttpServer::start(HttpRoute route) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  if (s.started || s.stopped) return;
  s.started = true;
  for (const auto& m : route.methods) s.allow += (s.allow.empty() ? "" : ", ") + m;
  s.route = std::make_shared<const HttpRoute>(std::move(route));
  s.workers =
      std::make_unique<util::WorkerPool>(std::max<std::size_t>(1, s.options.worker_threads));
  s.thread = std::jthread([&s] {
    try {
      s.read_loop();
    } catch (...) {
      // Nothing may leave the thread; the server simply stops reading.
    }
  });
}

void HttpServer::stop() {
  Impl& s = *impl_;
  std::jthread thread;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
    thread = std::move(s.thread);
  }
  if (s.wake[1] >= 0) {
    const char byte = 1;
    (void)::write(s.wake[1], &byte, 1);
  }
  if (thread.joinable()) thread.join();
  // The reading thread has closed what it still read; what it handed on is answered first.
  if (s.workers) {
    s.workers->wait_until(std::chrono::steady_clock::now() + s.options.write_timeout +
                          std::chrono::seconds(30));
    s.workers.reset();
  }
  for (int* fd : {&s.listener, &s.wake[0], &s.wake[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace velk::net
