#include "net/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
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
#include "util/process.hpp"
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

HttpServerResponse status_reply(std::uint16_t status) {
  HttpServerResponse reply;
  reply.status = status;
  return reply;
}

HttpServerResponse handle(const HttpRoute& route, const HttpServerRequest& request) {
  try {
    return route.handler(request);
  } catch (...) {
    return status_reply(500);
  }
}

// Replies the workers hand back to the reading thread, which alone touches the connections. A
// worker left behind by a stuck handler may post after the server is gone: the box outlives
// the server, and once closed it takes nothing and writes to no descriptor.
struct Mailbox {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::string>> replies;
  int wake = -1;  // the write end of the reading thread's wake-up pipe
  bool closed = false;
  std::size_t handed = 0;  // requests given to workers
  std::size_t posted = 0;  // replies they handed back

  void hand_on() {
    std::lock_guard lock(mutex);
    ++handed;
  }
  // True when every worker has handed back its reply: whatever still runs is only finishing.
  // (A fast worker may post before its hand-over is counted; only the totals at the stop count.)
  bool all_posted() {
    std::lock_guard lock(mutex);
    return posted == handed;
  }
  void post(std::uint64_t connection, std::string bytes) {
    std::lock_guard lock(mutex);
    ++posted;
    if (closed) return;
    try {
      replies.emplace_back(connection, std::move(bytes));
    } catch (...) {
      return;  // out of memory: the connection stays unanswered until the stop
    }
    const char byte = 1;
    // A full pipe already holds a wake-up.
    (void)::write(wake, &byte, 1);
  }
  std::vector<std::pair<std::uint64_t, std::string>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(replies, {});
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    replies.clear();
  }
};

// A connection still being read is displaced by a new one only after this long: one just
// accepted has its request on the way.
constexpr std::chrono::milliseconds kDisplaceAfter{1'000};

// How long a closed reply waits for the client to finish sending and close, at most, and how
// much of what it still sends is read and dropped meanwhile.
constexpr std::chrono::milliseconds kLinger{2'000};
constexpr std::size_t kLingerDrain = 256 * 1024;

}  // namespace

std::size_t raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    // Children keep the limit this process was given; only its own connections need more.
    util::set_child_descriptor_limit(limit.rlim_cur);
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20
                                         : static_cast<std::size_t>(limit.rlim_cur);
}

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
  // One accepted connection; the reading thread alone reads, changes and closes it.
  struct Connection {
    enum class State {
      Reading,    // its request is still arriving
      Dropping,   // refused once the head was in; the rest of its body is read and dropped
      Handled,    // its request is with a worker; not polled
      Writing,    // its reply is being written
      Lingering,  // written and shut for writing; what the client still sends is dropped
    };
    std::uint64_t id = 0;  // in acceptance order
    int fd = -1;
    State state = State::Reading;
    std::string remote;
    // The head read so far (until it is whole), or the reply to write.
    std::string buffer;
    std::size_t scanned = 0;  // of the head in `buffer`, the bytes searched for its end
    std::size_t written = 0;  // of a reply in `buffer`, the bytes already sent
    std::size_t drained = 0;  // bytes dropped while lingering
    std::chrono::steady_clock::time_point accepted;
    std::chrono::steady_clock::time_point deadline;
    std::optional<HttpRequestHead> head;
    std::optional<RequestBodyReader> body;  // once the head is whole
    bool continued = false;                 // "100 Continue" sent
    std::uint16_t refusal = 0;
    std::uint64_t to_drop = 0;
  };

  SocketAddress addr;
  HttpServerOptions options;
  std::size_t max_connections = 0;  // options.max_connections within the descriptor limit
  std::uint16_t port = 0;
  int listener = -1;
  int wake[2] = {-1, -1};
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::shared_ptr<const HttpRoute> route;
  std::string allow;
  std::unique_ptr<util::WorkerPool> workers;
  std::mutex mutex;  // guards thread, started and stopped
  std::jthread thread;
  bool started = false;
  bool stopped = false;
  std::atomic<bool> stopping{false};

  // Reading-thread state.
  std::vector<Connection> connections;
  std::uint64_t next_id = 1;

  // What one round of the reading thread polls: the wake pipe, the listener (-1 when not
  // accepting), then each connection that is not with a worker.
  struct PollSet {
    std::vector<pollfd> fds;
    std::vector<Connection*> connections;  // of fds[2...]
    bool accepting = false;
  };

  void read_loop();
  // Stops accepting and closes the connections whose requests are still arriving; returns the
  // moment past which the replies the workers still hold are not waited for.
  std::chrono::steady_clock::time_point begin_stop(std::chrono::steady_clock::time_point now);
  // Starts writing each reply a worker has posted.
  void write_replies(std::chrono::steady_clock::time_point now);
  // Closes every connection past its deadline (one still being read is answered first).
  void expire(std::chrono::steady_clock::time_point now);
  // Fills `set` for this round; returns when the poll must end at the latest.
  std::chrono::steady_clock::time_point fill_poll_set(
      PollSet& set, std::chrono::steady_clock::time_point now,
      std::chrono::steady_clock::time_point accept_pause);
  // Reads, writes or drains each connection the poll found ready.
  void serve_ready(const PollSet& set);
  void on_readable(Connection& c);
  void on_writable(Connection& c);
  void linger(Connection& c);
  void judge_head(Connection& c);
  void hand_to_worker(Connection& c, HttpServerRequest request);
  // Starts writing `reply`; the connection then lingers and closes.
  void reply(Connection& c, const HttpServerResponse& reply);
  // One attempt to write the bare `status`, then the connection closes: it costs no wait.
  void answer_and_close(Connection& c, std::uint16_t status);
  HttpServerResponse refusal_reply(std::uint16_t status) const;
  void close(Connection& c);
  // Makes room for one more connection by closing the one that matters least (the oldest
  // lingering one, else the oldest still being read after kDisplaceAfter, answered 408); false
  // when none can go.
  bool evict_one();
  bool displaceable(const Connection& c, std::chrono::steady_clock::time_point now) const;
  // Accepts what waits, as room allows; true when it stopped for want of a descriptor.
  bool accept_some();
};

HttpServerResponse HttpServer::Impl::refusal_reply(std::uint16_t status) const {
  HttpServerResponse refused = status_reply(status);
  if (status == 405) refused.headers.emplace_back("Allow", allow);
  return refused;
}

void HttpServer::Impl::close(Connection& c) {
  if (c.fd < 0) return;
  ::close(c.fd);
  c.fd = -1;
}

void HttpServer::Impl::answer_and_close(Connection& c, std::uint16_t status) {
  const std::string bytes = serialize_reply(refusal_reply(status));
  (void)::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close(c);
}

void HttpServer::Impl::reply(Connection& c, const HttpServerResponse& reply) {
  c.state = Connection::State::Writing;
  c.buffer = serialize_reply(reply);
  c.written = 0;
  c.deadline = std::chrono::steady_clock::now() + options.write_timeout;
  on_writable(c);
}

void HttpServer::Impl::on_writable(Connection& c) {
  // The reply is sent from an offset, never moved: a large one costs its size, not its square.
  while (c.written < c.buffer.size()) {
    ssize_t sent = ::send(c.fd, c.buffer.data() + c.written, c.buffer.size() - c.written,
                          MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      c.written += static_cast<std::size_t>(sent);
      // A client that keeps reading keeps its time: the limit is on a reply that stops moving.
      c.deadline = std::chrono::steady_clock::now() + options.write_timeout;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close(c);  // the client is gone
    return;
  }
  // Closing with bytes still arriving would reset the connection and could discard the reply:
  // let the client read it and close first.
  ::shutdown(c.fd, SHUT_WR);
  c.state = Connection::State::Lingering;
  c.deadline = std::min(c.deadline, std::chrono::steady_clock::now() + kLinger);
  linger(c);
}

void HttpServer::Impl::linger(Connection& c) {
  // A client that keeps sending after its reply is not read without end: one piece a round, so
  // it cannot hold the reading thread from the others, and kLingerDrain bytes in all.
  char sink[16 * 1024];
  for (int n = 0; n < 4; ++n) {
    ssize_t got = ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
    if (got > 0) {
      c.drained += static_cast<std::size_t>(got);
      if (c.drained > kLingerDrain) break;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;
  }
  if (c.drained <= kLingerDrain && c.fd >= 0) {
    // Still within its allowance: looked at again in the next round.
    char probe;
    ssize_t more = ::recv(c.fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
    if (more > 0 || (more < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
      return;
  }
  close(c);
}

void HttpServer::Impl::hand_to_worker(Connection& c, HttpServerRequest request) {
  c.state = Connection::State::Handled;
  c.buffer = std::string();
  // The task holds only its own values: a worker left behind by a stuck handler outlives the
  // server.
  auto task = [route = route, mailbox = mailbox, id = c.id,
               request = std::move(request)](std::stop_token) {
    // Every request handed on gets a reply, or its connection would be held until the stop.
    std::string bytes;
    try {
      bytes = serialize_reply(handle(*route, request));
    } catch (...) {
      bytes =
          "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    mailbox->post(id, std::move(bytes));
  };
  // No worker to be had: the connection closes unanswered, as an overloaded server's would.
  if (workers->submit(std::move(task)))
    mailbox->hand_on();
  else
    close(c);
}

void HttpServer::Impl::judge_head(Connection& c) {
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
  c.state = Connection::State::Dropping;
}

void HttpServer::Impl::on_readable(Connection& c) {
  char chunk[64 * 1024];
  ssize_t got = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got <= 0) {
    close(c);  // the client went away before its request was whole
    return;
  }
  std::string_view data(chunk, static_cast<std::size_t>(got));

  if (c.state == Connection::State::Dropping) {
    c.to_drop -= std::min<std::uint64_t>(c.to_drop, data.size());
    if (c.to_drop == 0) reply(c, refusal_reply(c.refusal));
    return;
  }
  if (!c.head) {
    // The head's end is looked for only in what is new (and the three bytes before it), so a
    // head that arrives byte by byte costs its length, not its square.
    c.buffer.append(data);
    const std::size_t from = c.scanned >= 3 ? c.scanned - 3 : 0;
    const bool ended = std::string_view(c.buffer).find("\r\n\r\n", from) != std::string_view::npos;
    c.scanned = c.buffer.size();
    if (!ended) {
      if (c.buffer.size() > kMaxRequestHead) reply(c, refusal_reply(431));
      return;
    }
    auto head = read_request_head(c.buffer);
    if (!head) {
      reply(c, refusal_reply(head.error()));
      return;
    }
    if (!*head) return;
    c.head = std::move(**head);
    judge_head(c);
    if (c.state == Connection::State::Dropping) {
      if (c.to_drop == 0) reply(c, refusal_reply(c.refusal));
      return;
    }
    c.body.emplace(*c.head, options.max_body_bytes);
    data = std::string_view(c.buffer).substr(c.head->size);
  }
  auto body = c.body->feed(data);
  if (c.buffer.size() > 0) c.buffer = std::string();  // the head's bytes are read
  if (!body) {
    reply(c, refusal_reply(body.error()));
    return;
  }
  if (!*body) {
    if (c.head->expect_continue && !c.continued) {
      // The client waits for this before it sends its body; a lost one only costs it its wait.
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      c.continued = true;
      (void)::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return;
  }
  HttpServerRequest request;
  request.method = std::move(c.head->method);
  request.path = std::move(c.head->path);
  request.headers = std::move(c.head->headers);
  request.body = c.body->take();
  c.body.reset();
  request.remote_addr = std::move(c.remote);
  hand_to_worker(c, std::move(request));
}

bool HttpServer::Impl::displaceable(const Connection& c,
                                    std::chrono::steady_clock::time_point now) const {
  if (c.fd < 0) return false;
  if (c.state == Connection::State::Lingering) return true;
  return (c.state == Connection::State::Reading || c.state == Connection::State::Dropping) &&
         now - c.accepted >= kDisplaceAfter;
}

bool HttpServer::Impl::evict_one() {
  const auto now = std::chrono::steady_clock::now();
  Connection* oldest_lingering = nullptr;
  Connection* oldest_reading = nullptr;
  for (auto& c : connections) {
    if (!displaceable(c, now)) continue;
    if (c.state == Connection::State::Lingering) {
      if (oldest_lingering == nullptr) oldest_lingering = &c;
    } else if (oldest_reading == nullptr) {
      oldest_reading = &c;
    }
  }
  // The vector keeps acceptance order, so the first found is the oldest.
  if (oldest_lingering != nullptr) {
    close(*oldest_lingering);
    return true;
  }
  if (oldest_reading != nullptr) {
    answer_and_close(*oldest_reading, 408);
    return true;
  }
  return false;
}

bool HttpServer::Impl::accept_some() {
  for (int n = 0; n < 64; ++n) {
    std::size_t held = 0;
    for (const auto& c : connections) held += c.fd >= 0 ? 1 : 0;
    if (held >= max_connections && !evict_one()) return false;
    const auto now = std::chrono::steady_clock::now();
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connections.push_back(Connection{.id = next_id++,
                                     .fd = fd,
                                     .state = Connection::State::Reading,
                                     .remote = peer_text(peer),
                                     .buffer = {},
                                     .scanned = 0,
                                     .written = 0,
                                     .drained = 0,
                                     .accepted = now,
                                     .deadline = now + options.request_timeout,
                                     .head = std::nullopt,
                                     .body = std::nullopt,
                                     .continued = false,
                                     .refusal = 0,
                                     .to_drop = 0});
  }
  return false;
}

std::chrono::steady_clock::time_point HttpServer::Impl::begin_stop(
    std::chrono::steady_clock::time_point now) {
  // No new connections, and the requests still arriving are not waited for; what workers hold
  // is answered.
  ::close(listener);
  listener = -1;
  for (auto& c : connections)
    if (c.state == Connection::State::Reading || c.state == Connection::State::Dropping) close(c);
  return now + options.stop_timeout;
}

void HttpServer::Impl::write_replies(std::chrono::steady_clock::time_point now) {
  for (auto& [id, bytes] : mailbox->take()) {
    for (auto& c : connections) {
      if (c.id != id || c.fd < 0 || c.state != Connection::State::Handled) continue;
      c.state = Connection::State::Writing;
      c.buffer = std::move(bytes);
      c.written = 0;
      c.deadline = now + options.write_timeout;
      on_writable(c);
      break;
    }
  }
}

void HttpServer::Impl::expire(std::chrono::steady_clock::time_point now) {
  for (auto& c : connections) {
    if (c.fd < 0 || c.state == Connection::State::Handled || now < c.deadline) continue;
    if (c.state == Connection::State::Reading || c.state == Connection::State::Dropping)
      answer_and_close(c, c.refusal != 0 ? c.refusal : 408);
    else
      close(c);  // a reply not taken in time, or a client that never closes
  }
}

std::chrono::steady_clock::time_point HttpServer::Impl::fill_poll_set(
    PollSet& set, std::chrono::steady_clock::time_point now,
    std::chrono::steady_clock::time_point accept_pause) {
  set.fds.clear();
  set.connections.clear();
  set.fds.push_back({wake[0], POLLIN, 0});
  bool room = connections.size() < max_connections;
  for (const auto& c : connections) room = room || displaceable(c, now);
  set.accepting = listener >= 0 && room && now >= accept_pause;
  set.fds.push_back({set.accepting ? listener : -1, POLLIN, 0});
  auto next = now + std::chrono::seconds(1);
  if (listener >= 0 && !set.accepting && accept_pause > now) next = std::min(next, accept_pause);
  for (auto& c : connections) {
    if (c.state == Connection::State::Handled) continue;
    set.fds.push_back(
        {c.fd, static_cast<short>(c.state == Connection::State::Writing ? POLLOUT : POLLIN), 0});
    set.connections.push_back(&c);
    next = std::min(next, c.deadline);
    // At the bound, look again when this one may be displaced.
    if (!room && c.accepted + kDisplaceAfter > now)
      next = std::min(next, c.accepted + kDisplaceAfter);
  }
  return next;
}

void HttpServer::Impl::serve_ready(const PollSet& set) {
  for (std::size_t i = 0; i < set.connections.size(); ++i) {
    if (set.fds[i + 2].revents == 0) continue;
    Connection& c = *set.connections[i];
    if (c.fd < 0) continue;
    switch (c.state) {
      case Connection::State::Reading:
      case Connection::State::Dropping:
        on_readable(c);
        break;
      case Connection::State::Writing:
        on_writable(c);
        break;
      case Connection::State::Lingering:
        linger(c);
        break;
      case Connection::State::Handled:
        break;
    }
  }
}

void HttpServer::Impl::read_loop() {
  // However the loop ends, the connections it still holds close.
  struct CloseAll {
    Impl& s;
    ~CloseAll() {
      for (auto& c : s.connections) s.close(c);
      s.connections.clear();
      if (s.listener >= 0) ::close(s.listener);
      s.listener = -1;
    }
  } close_all{*this};
  PollSet set;
  auto accept_pause = std::chrono::steady_clock::time_point{};
  std::optional<std::chrono::steady_clock::time_point> stop_deadline;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (stopping.load() && !stop_deadline) stop_deadline = begin_stop(now);
    write_replies(now);
    expire(now);
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
    if (stop_deadline && (connections.empty() || now >= *stop_deadline)) return;

    const auto next = fill_poll_set(set, now, accept_pause);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
    int ready = ::poll(set.fds.data(), set.fds.size(),
                       static_cast<int>(std::max<std::int64_t>(0, wait.count()) + 1));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (set.fds[0].revents != 0) {
      char drained[256];
      while (::read(wake[0], drained, sizeof drained) > 0) {}
    }
    serve_ready(set);
    // Out of descriptors: leave the rest in the backlog for a moment.
    if (set.accepting && set.fds[1].revents != 0 && accept_some())
      accept_pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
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
  // A quarter of the descriptors at most, so the rest of the process (model calls, the store,
  // child processes) keeps what it needs however many clients come.
  const std::size_t by_descriptors = std::max<std::size_t>(16, raise_descriptor_limit() / 4);
  impl->max_connections =
      std::max<std::size_t>(1, std::min(options.max_connections, by_descriptors));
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
  impl->mailbox->wake = impl->wake[1];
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
  s.stopping = true;
  if (s.wake[1] >= 0) {
    const char byte = 1;
    (void)::write(s.wake[1], &byte, 1);
  }
  // The reading thread answers what the workers hand back, within its own deadline.
  if (thread.joinable()) thread.join();
  if (s.workers) {
    // Workers that have handed back their replies are only finishing: they are joined, so none
    // outlives the server. When a handler is still stuck, its worker is left behind rather than
    // waited for.
    s.workers->wait_until(s.mailbox->all_posted() ? std::chrono::steady_clock::time_point::max()
                                                  : std::chrono::steady_clock::now());
    s.workers.reset();
  }
  s.mailbox->close();
  for (int* fd : {&s.listener, &s.wake[0], &s.wake[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace velk::net
