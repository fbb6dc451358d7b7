/*
 * Serves one HTTP route with cpp-httplib over a listening socket opened here instead of by the
 * library. bind parses the host and port, opens the listener and records the port the system
 * really gave, so a requested port of 0 still yields a fixed address. start configures the
 * library, answers a wrong path or method before any body is read, and runs the accept loop on a
 * jthread; stop ends that loop and closes the socket. HttpServer::Impl holds the address, options,
 * library server and thread, and its mutex orders the start and stop flags and the hand-over of
 * the socket between serve and stop. When the accept loop ends on its own, serve binds the same
 * address again until a stop is requested.
 */
#include "util/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "util/clock.hpp"

namespace velk::util {

namespace {

constexpr std::string_view kBadAddress = "invalid socket address syntax";

// Folds only the ASCII letters A to Z; every other byte must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string text;
};

// At most five digits, then a range check: "65535" passes, while "65536", "" and "8a" are refused.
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
    // The text is rebuilt from the parsed bytes, so it is the canonical form of the address rather
    // than the caller's spelling.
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

std::string os_error_text(int err) {
  char buf[256] = {};
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

// Creates, binds and sets listening a socket; returns the descriptor or the errno.
std::expected<int, int> open_listener(const SocketAddress& addr) {
  int fd = ::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  int on = 1;
  // SO_REUSEADDR lets the address be bound again while earlier connections on it are still in
  // TIME_WAIT, as happens when serve rebinds.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // errno is saved before close, which may overwrite it.
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

// cpp-httplib's server over a socket bound by us: its own bind would add SO_REUSEPORT and hide
// the operating system's reason for a failure.
class AdoptingServer : public httplib::Server {
 public:
  // Stores fd as the library's listening socket, the one listen_after_bind accepts on; -1 clears
  // it.
  void adopt(int fd) { svr_sock_ = fd; }
  // Makes the accept loop end: the socket is shut down (which wakes a blocked accept) but
  // closed only by the caller once the loop has ended, so its number is never reused under it.
  int release() {
    // The atomic exchange lets only one caller take the descriptor to shut it down and later close
    // it.
    int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) ::shutdown(fd, SHUT_RDWR);
    return fd;
  }
};

}  // namespace

// Gives back the canonical text, so "[::1]:8080" stays "[::1]:8080"; every parse error carries the
// same kBadAddress message.
std::expected<std::string, std::string> parse_socket_address(std::string_view text) {
  auto addr = parse_address(text);
  if (!addr) return std::unexpected(addr.error());
  return addr->text;
}

std::optional<std::string_view> HttpServerRequest::header(std::string_view name) const {
  // Returns the first header whose name matches; a later header with the same name is not seen.
  for (const auto& [key, value] : headers)
    if (ascii_iequal(key, name)) return std::string_view(value);
  return std::nullopt;
}

struct HttpServer::Impl {
  SocketAddress addr;
  HttpServerOptions options;
  std::uint16_t port = 0;
  AdoptingServer server;
  std::mutex mutex;  // guards thread, started, stopped and the adopted socket's hand-over
  std::jthread thread;
  bool started = false;
  bool stopped = false;

  void serve(std::stop_token stop);
};

void HttpServer::Impl::serve(std::stop_token stop) {
  try {
    while (!stop.stop_requested()) {
      // Blocks until the accept loop ends, either because stop shut the socket down or because an
      // accept failed.
      server.listen_after_bind();
      if (stop.stop_requested()) break;
      // The accept loop gave up on its own (a failed accept closes the socket in the library):
      // bind the same address again and keep serving.
      {
        std::lock_guard lock(mutex);
        // Cleared under the mutex, so stop's release cannot shut down a descriptor the library has
        // already closed and whose number may now belong to something else.
        server.adopt(-1);
      }
      while (!stop.stop_requested()) {
        auto again = open_listener(addr);
        if (again) {
          std::lock_guard lock(mutex);
          // Checked again under the lock: a stop that ran its release before this point would
          // leave a newly adopted socket with nothing left to shut it down, and the join in stop
          // would wait for ever.
          if (stop.stop_requested()) {
            ::close(*again);
            return;
          }
          server.adopt(*again);
          break;
        }
        // Retries every 100 ms while the address cannot be bound; the sleep ends early when the
        // stop is requested.
        system_clock().sleep_for(std::chrono::milliseconds(100), stop);
      }
    }
  } catch (...) {
    // Nothing may leave the thread; the server simply stops accepting.
  }
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  stop();
}

std::expected<std::unique_ptr<HttpServer>, HttpServerError> HttpServer::bind(
    std::string_view host, std::uint16_t port, HttpServerOptions options) {
  // Host and port go through the same parser as parse_socket_address, so an IPv6 host must be
  // given in brackets.
  auto addr = parse_address(fmt::format("{}:{}", host, port));
  if (!addr)
    return std::unexpected(
        HttpServerError{HttpServerErrorKind::InvalidAddress, addr.error(), std::string(), 0});
  auto fd = open_listener(*addr);
  if (!fd)
    return std::unexpected(HttpServerError{HttpServerErrorKind::Bind, os_error_text(fd.error()),
                                           addr->text, fd.error()});

  auto impl = std::make_unique<Impl>();
  impl->addr = std::move(*addr);
  impl->options = options;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // With port 0 the system picks the port and getsockname reads it back; if getsockname fails,
  // port stays 0.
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
  impl->server.adopt(*fd);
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
  // start takes effect at most once, and not at all after stop.
  if (s.started || s.stopped) return;
  s.started = true;

  auto& server = s.server;
  const auto& o = s.options;
  // A worker count of 0 still gets one thread.
  std::size_t workers = std::max<std::size_t>(1, o.worker_threads);
  server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  server.set_payload_max_length(o.max_body_bytes);
  server.set_keep_alive_timeout(o.keep_alive_timeout.count());
  server.set_read_timeout(o.read_timeout.count(), 0);
  server.set_write_timeout(o.write_timeout.count(), 0);

  auto shared = std::make_shared<HttpRoute>(std::move(route));
  std::string allow;
  // Allow lists the route's methods in their given order, for example "GET, POST".
  for (const auto& m : shared->methods) allow += (allow.empty() ? "" : ", ") + m;

  // Path and method are settled before the body is read, so a refused request costs no body.
  server.set_pre_routing_handler(
      [shared, allow](const httplib::Request& req, httplib::Response& res) {
        bool has_body = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
        if (req.path != shared->path) {
          res.status = 404;
        } else if (std::find(shared->methods.begin(), shared->methods.end(), req.method) ==
                   shared->methods.end()) {
          res.status = 405;
          res.set_header("Allow", allow);
        } else {
          // Right path and method: the library goes on to read the body and call the handler
          // registered below.
          return httplib::Server::HandlerResponse::Unhandled;
        }
        // The unread body would be taken for the next request.
        if (has_body) res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      });

  auto handler = [shared](const httplib::Request& req, httplib::Response& res) {
    try {
      HttpServerRequest request;
      request.method = req.method;
      request.path = req.path;
      request.body = req.body;
      request.remote_addr = req.remote_addr;
      request.headers.reserve(req.headers.size());
      for (const auto& [k, v] : req.headers) request.headers.emplace_back(k, v);
      HttpServerResponse reply = shared->handler(request);
      res.status = reply.status;
      for (auto& [k, v] : reply.headers) res.set_header(k, v);
      if (reply.content_type)
        res.set_content(std::move(reply.body), *reply.content_type);
      else
        res.body = std::move(reply.body);
    } catch (...) {
      // Any exception from the route's handler becomes a bare 500 with an empty body instead of
      // reaching the library's worker.
      res.status = 500;
      res.body.clear();
    }
  };
  // Only requests that passed the pre-routing check arrive here, so one literal pattern per
  // method is enough; the pattern is the escaped path and never sees another text.
  std::string pattern;
  for (char c : shared->path) {
    // Regex metacharacters are escaped, so a path like "/v1.0" matches only itself and not
    // "/v1x0".
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) pattern += '\\';
    pattern += c;
  }
  // Only these six method names get a handler; other names in the route are not registered here.
  for (const auto& m : shared->methods) {
    if (m == "GET") server.Get(pattern, handler);
    if (m == "POST") server.Post(pattern, handler);
    if (m == "PUT") server.Put(pattern, handler);
    if (m == "PATCH") server.Patch(pattern, handler);
    if (m == "DELETE") server.Delete(pattern, handler);
    if (m == "OPTIONS") server.Options(pattern, handler);
  }

  // The thread holds a reference to Impl, so it must end before Impl does; stop joins it and the
  // destructor calls stop.
  s.thread = std::jthread([&s](std::stop_token stop) { s.serve(stop); });
}

void HttpServer::stop() {
  Impl& s = *impl_;
  std::jthread thread;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
    // The stop is requested before the release below, so serve, woken out of listen_after_bind,
    // sees it and does not bind again.
    if (s.thread.joinable()) s.thread.request_stop();
    thread = std::move(s.thread);
  }
  int released = -1;
  {
    std::lock_guard lock(s.mutex);
    // Under the mutex, so the release cannot interleave with serve clearing or adopting the
    // socket.
    released = s.server.release();
  }
  // Joined outside the lock, because serve takes the same mutex and would otherwise deadlock with
  // this call.
  if (thread.joinable()) thread.join();
  if (released >= 0) ::close(released);
}

}  // namespace velk::util
