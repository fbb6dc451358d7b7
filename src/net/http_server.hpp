#pragma once
// A small HTTP/1.1 server for inbound hooks (webhook inputs, bot callbacks): one listening
// socket, one route, a request body bounded by `max_body_bytes` whether framed by its length or
// chunked, chunk extensions and trailers counted (shown by
// HttpServerTest.AnswersWhatNeverReachesTheHandler and
// HttpServerTest.ChunkedFramingIsCutOffAtItsBoundWhileOthersAreServed), and an orderly stop.
//
// The server answers by itself what never reaches the route's handler: a path other than the
// route's (compared byte for byte with the request's decoded path; 404, empty body), a method
// the route does not take (405 with an "Allow" header listing the route's methods, empty body),
// a body longer than the limit (413), a request it cannot read (400, or 431 for an oversized
// head) and a request not read whole within `request_timeout` (408). Path and method are settled
// once the head is in, so a refused body is read only to be dropped. Everything else goes to the
// handler with the whole body buffered, whatever its content type
// (HttpServerTest.BodiesAreReadWholeWhateverTheirTypeOrFraming). Every reply closes its
// connection (HttpServerTest.AnswersWhatNeverReachesTheHandler).
//
// Threads: `start` spawns one reading thread, which accepts connections, reads every request
// and writes every reply without blocking on any one client, and a fixed pool of worker threads
// that run the handler on requests read whole; the handler may therefore run on several threads
// at once. A slow or idle client costs a descriptor and a buffer, never a thread: what the server
// answers by itself (the refusals above, 408) costs no worker, and a worker is free again as soon
// as its handler returns, whatever the client does with the reply
// (HttpServerTest.SlowSendersNeitherStarveOthersNorOutstayTheirDeadline,
// HttpServerTest.ClientsThatNeverCloseHoldNoWorker).
//
// Connections: at most `max_connections` are held at once (being read, with a worker, being
// answered; HttpServerTest.ConnectionsBeyondTheBoundWaitInTheBacklog), and no more than a
// quarter of the process's descriptor limit (but 16 at the least), so the rest of the process
// keeps descriptors however many clients come. Beyond that bound, clients wait in the listening
// backlog; but a new connection at the bound displaces the oldest one still being read (answered
// 408), so idle or slow clients cannot keep a quick one out
// (HttpServerTest.ANewConnectionAtTheBoundDisplacesTheOldestIdleOne).
//
// `stop` (also run by the destructor) closes the listening socket and the connections still
// being read at once, lets the requests handed on finish and be answered within
// `stop_timeout` in all, and joins the reading thread before it returns; a connection whose
// reply is not written by then is closed, and a worker still in a stuck handler is left behind
// (HttpServerTest.StopIsBoundedByItsTimeoutWhateverAHandlerDoes). A handler that throws is
// answered 500 (HttpServerTest.HandlerHeadersAndAThrowingHandler).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::net {

struct HttpServerRequest {
  std::string method;
  std::string path;  // decoded, without the query
  // In arrival order, names as the client wrote them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_addr;

  // The value of the first header of this name (ASCII case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpServerResponse {
  std::uint16_t status = 200;
  // Sent as given; no content type unless `content_type` is set.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> content_type;
};

using HttpServerHandler = std::function<HttpServerResponse(const HttpServerRequest&)>;

struct HttpRoute {
  std::string path;                  // compared literally; must begin with "/"
  std::vector<std::string> methods;  // e.g. {"POST"}; upper case
  HttpServerHandler handler;
};

struct HttpServerOptions {
  std::size_t max_body_bytes = 2 * 1024 * 1024;
  std::size_t worker_threads = 8;
  // Connections held at once (see the header comment).
  std::size_t max_connections = 1024;
  // From a connection's acceptance to its request read whole, head and body.
  std::chrono::milliseconds request_timeout{10'000};
  // How long a reply being written may go without progress, and the client take to close after
  // it.
  std::chrono::milliseconds write_timeout{3'000};
  // How long `stop` waits for the requests handed on to be answered, from its call to its
  // return: well within the few seconds a service gives each input to stop.
  std::chrono::milliseconds stop_timeout{2'000};
};

enum class HttpServerErrorKind {
  InvalidAddress,  // the host and port do not form a socket address
  Bind,            // the socket could not be created, bound or set listening
};

struct HttpServerError {
  HttpServerErrorKind kind = HttpServerErrorKind::Bind;
  // InvalidAddress: the parser's text ("invalid socket address syntax").
  // Bind: the operating system's text with its number ("Address already in use (os error 98)").
  std::string message;
  // Bind: the address in its standard text form ("127.0.0.1:8080", "[::1]:8080").
  std::string address;
  int os_error = 0;
};

// Raises the process's soft limit on open descriptors to its hard limit (a server holds one per
// client) and returns the soft limit in force. Safe to call more than once, from any thread.
std::size_t raise_descriptor_limit() noexcept;

// Parses "host:port" where host is an IPv4 literal or an IPv6 literal in square brackets; no
// name lookup. Returns the address in standard text form or the error "invalid socket address
// syntax".
std::expected<std::string, std::string> parse_socket_address(std::string_view text);

class HttpServer {
 public:
  // Creates the listening socket on `host`:`port` (an address literal, see
  // parse_socket_address) with SO_REUSEADDR only, so a port another server holds is refused
  // rather than shared (HttpServerTest.ATakenPortIsRefusedWithTheSystemsReason). Port 0 picks a
  // free port (see `port`). Nothing runs yet.
  static std::expected<std::unique_ptr<HttpServer>, HttpServerError> bind(
      std::string_view host, std::uint16_t port, HttpServerOptions options = {});

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Starts serving `route`. Call at most once; the route's path must begin with "/".
  void start(HttpRoute route);
  // Stops and joins (see the header comment). Idempotent; safe from any thread but a worker.
  void stop();

  // The bound port and the standard text form of the bound address.
  std::uint16_t port() const noexcept;
  const std::string& address() const noexcept;

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::net
