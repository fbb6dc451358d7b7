#include "net/http_server.hpp"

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
#include <exception>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "net/http_connection.hpp"
#include "net/socket_address.hpp"
#include "util/ascii.hpp"
#include "util/mutex.hpp"
#include "util/os_error.hpp"
#include "util/process.hpp"
#include "util/worker_pool.hpp"

namespace velk::net {

namespace {

using util::os_error_text;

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
  util::Mutex mutex;
  std::vector<std::pair<std::uint64_t, std::string>> replies GUARDED_BY(mutex);
  int wake = -1;  // the write end of the reading thread's wake-up pipe (set before it starts)
  bool closed GUARDED_BY(mutex) = false;
  std::size_t handed GUARDED_BY(mutex) = 0;  // requests given to workers
  std::size_t posted GUARDED_BY(mutex) = 0;  // replies they handed back

  void hand_on() {
    util::MutexLock lock(mutex);
    ++handed;
  }
  // True when every worker has handed back its reply: whatever still runs is only finishing.
  // (A fast worker may post before its hand-over is counted; only the totals at the stop count.)
  bool all_posted() {
    util::MutexLock lock(mutex);
    return posted == handed;
  }
  void post(std::uint64_t connection, std::string bytes) {
    util::MutexLock lock(mutex);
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
    util::MutexLock lock(mutex);
    return std::exchange(replies, {});
  }
  void close() {
    util::MutexLock lock(mutex);
    closed = true;
    replies.clear();
  }
};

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
  SocketAddress addr;
  HttpServerOptions options;
  std::size_t max_connections = 0;  // options.max_connections within the descriptor limit
  std::uint16_t port = 0;
  int listener = -1;
  int wake[2] = {-1, -1};
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::shared_ptr<const HttpRoute> route;
  ConnectionRules rules;  // set by start, before the reading thread runs
  std::unique_ptr<util::WorkerPool> workers;
  util::Mutex mutex;
  std::jthread thread GUARDED_BY(mutex);
  bool started GUARDED_BY(mutex) = false;
  bool stopped GUARDED_BY(mutex) = false;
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
  void write_replies();
  // Closes every connection past its deadline (one still being read is answered first).
  void expire(std::chrono::steady_clock::time_point now);
  // Fills `set` for this round; returns when the poll must end at the latest.
  std::chrono::steady_clock::time_point fill_poll_set(
      PollSet& set, std::chrono::steady_clock::time_point now,
      std::chrono::steady_clock::time_point accept_pause);
  // Reads, writes or drains each connection the poll found ready.
  void serve_ready(const PollSet& set);
  void hand_to_worker(Connection& c, HttpServerRequest request);
  // Makes room for one more connection by closing the one that matters least (the oldest
  // lingering one, else the oldest still being read after kDisplaceAfter, answered 408); false
  // when none can go.
  bool evict_one();
  // Accepts what waits, as room allows; true when it stopped for want of a descriptor.
  bool accept_some();
};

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
    c.close();
}

bool HttpServer::Impl::evict_one() {
  const auto now = std::chrono::steady_clock::now();
  Connection* oldest_lingering = nullptr;
  Connection* oldest_reading = nullptr;
  for (auto& c : connections) {
    if (!c.displaceable(now)) continue;
    if (c.state == Connection::State::Lingering) {
      if (oldest_lingering == nullptr) oldest_lingering = &c;
    } else if (oldest_reading == nullptr) {
      oldest_reading = &c;
    }
  }
  // The vector keeps acceptance order, so the first found is the oldest.
  if (oldest_lingering != nullptr) {
    oldest_lingering->close();
    return true;
  }
  if (oldest_reading != nullptr) {
    oldest_reading->answer_and_close(rules, 408);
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
    if (c.state == Connection::State::Reading || c.state == Connection::State::Dropping) c.close();
  return now + options.stop_timeout;
}

void HttpServer::Impl::write_replies() {
  for (auto& [id, bytes] : mailbox->take()) {
    for (auto& c : connections) {
      if (c.id != id || c.fd < 0 || c.state != Connection::State::Handled) continue;
      c.write(std::move(bytes), rules);
      break;
    }
  }
}

void HttpServer::Impl::expire(std::chrono::steady_clock::time_point now) {
  for (auto& c : connections) {
    if (c.fd < 0 || c.state == Connection::State::Handled || now < c.deadline) continue;
    if (c.state == Connection::State::Reading || c.state == Connection::State::Dropping)
      c.answer_and_close(rules, c.refusal != 0 ? c.refusal : 408);
    else
      c.close();  // a reply not taken in time, or a client that never closes
  }
}

std::chrono::steady_clock::time_point HttpServer::Impl::fill_poll_set(
    PollSet& set, std::chrono::steady_clock::time_point now,
    std::chrono::steady_clock::time_point accept_pause) {
  set.fds.clear();
  set.connections.clear();
  set.fds.push_back({wake[0], POLLIN, 0});
  bool room = connections.size() < max_connections;
  for (const auto& c : connections) room = room || c.displaceable(now);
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
        if (auto request = c.on_readable(rules)) hand_to_worker(c, std::move(*request));
        break;
      case Connection::State::Writing:
        c.on_writable(rules);
        break;
      case Connection::State::Lingering:
        c.linger();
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
      for (auto& c : s.connections) c.close();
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
    write_replies();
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
  impl->port = bound_port(*fd);
  // A port picked by the system is part of the address from now on (also for re-binding).
  impl->addr.set_port(impl->port);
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
  util::MutexLock lock(s.mutex);
  if (s.started || s.stopped) return;
  s.started = true;
  s.rules = ConnectionRules{.path = route.path,
                            .methods = route.methods,
                            .allow = {},
                            .max_body_bytes = s.options.max_body_bytes,
                            .write_timeout = s.options.write_timeout};
  for (const auto& m : route.methods) s.rules.allow += (s.rules.allow.empty() ? "" : ", ") + m;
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
    util::MutexLock lock(s.mutex);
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
