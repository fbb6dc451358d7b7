#pragma once
// Socket addresses of the HTTP server, internal to net's sources: parsing an address literal
// ("127.0.0.1:8080", "[::1]:8080"; no name lookup), the listening socket, and a peer's text.

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velk::net {

inline constexpr std::string_view kBadAddress = "invalid socket address syntax";

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string text;  // the standard text form

  // Sets the port (one the system picked at bind) in the address and its text.
  void set_port(std::uint16_t port);
};

// "host:port" with an IPv4 literal, or an IPv6 literal in square brackets (no zone); the error
// is kBadAddress.
std::expected<SocketAddress, std::string> parse_address(std::string_view text);

// Creates, binds (SO_REUSEADDR only) and sets listening a non-blocking socket; returns the
// descriptor or the errno, with nothing left open.
std::expected<int, int> open_listener(const SocketAddress& addr);

// The port a socket is bound to, or 0 when it cannot be read.
std::uint16_t bound_port(int fd);

// The peer's address literal, without its port; empty for another family.
std::string peer_text(const sockaddr_storage& peer);

}  // namespace velk::net
