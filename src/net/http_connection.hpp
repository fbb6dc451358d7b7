#pragma once
// One connection of the HTTP server and its states, internal to net's sources: the head read
// and judged, a refused body dropped, the request handed on once whole, the reply written, and
// the close after it. The server's reading thread alone reads, changes and closes a connection;
// nothing here blocks (every socket call is non-blocking) or takes a lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/http_request.hpp"
#include "net/http_server.hpp"

namespace velk::net {

// A connection still being read is displaced by a new one only after this long: one just
// accepted has its request on the way.
inline constexpr std::chrono::milliseconds kDisplaceAfter{1'000};

// The reply as it goes on the wire; the server owns the framing headers (Content-Length,
// Connection: close), and a header name or value holding CR or LF is left out.
std::string serialize_reply(const HttpServerResponse& reply);
// A reply of `status` alone, with an empty body.
HttpServerResponse status_reply(std::uint16_t status);

// What every connection of one server is judged and timed by; fixed when the server starts.
struct ConnectionRules {
  std::string path;
  std::vector<std::string> methods;
  std::string allow;  // the methods, for the "Allow" header of a 405
  std::size_t max_body_bytes = 0;
  std::chrono::milliseconds write_timeout{0};

  // The server's own reply of `status`: a 405 names the route's methods.
  HttpServerResponse refusal(std::uint16_t status) const;
};

struct Connection {
  enum class State {
    Reading,    // its request is still arriving
    Dropping,   // refused once the head was in; the rest of its body is read and dropped
    Handled,    // its request is with a worker; not polled
    Writing,    // its reply is being written
    Lingering,  // written and shut for writing; what the client still sends is dropped
  };
  std::uint64_t id = 0;  // in acceptance order
  int fd = -1;           // -1 once closed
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

  // Reads what has arrived. Returns the request once it is whole (the caller hands it on); a
  // request refused on the way is answered here.
  std::optional<HttpServerRequest> on_readable(const ConnectionRules& rules);
  // Writes what the socket takes of the reply; once it is all sent, shuts for writing and
  // lingers.
  void on_writable(const ConnectionRules& rules);
  // Drops what the client still sends after its reply, a little each round and
  // kLingerDrain in all; closes once the client has closed, or past that allowance.
  void linger();
  // Starts writing `bytes` (a whole reply); the connection then lingers and closes.
  void write(std::string bytes, const ConnectionRules& rules);
  // Starts writing `reply`.
  void reply(const ConnectionRules& rules, const HttpServerResponse& reply);
  // One attempt to write the bare `status`, then the connection closes: it costs no wait.
  void answer_and_close(const ConnectionRules& rules, std::uint16_t status);
  void close();
  // Whether a new connection at the bound may take its place (a lingering one, or one still
  // being read kDisplaceAfter after its acceptance).
  bool displaceable(std::chrono::steady_clock::time_point now) const;

 private:
  // Settles path, method and announced length once the head is in: a refused request turns to
  // Dropping.
  void judge_head(const ConnectionRules& rules);
};

}  // namespace velk::net
