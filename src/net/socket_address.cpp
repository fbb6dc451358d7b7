/*
 * Turns "host:port" literals into a filled socket address with its standard text, opens the
 * listening socket on it, and reads addresses back from bound or accepted sockets. parse_address
 * gives the address that open_listener binds. When port 0 was asked for, bound_port reads the port
 * the system picked, and set_port writes it into both the storage and the text.
 */
#include "net/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "util/ascii.hpp"

namespace velk::net {

namespace {

// One to five digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
  const auto value = util::ascii::parse_decimal(digits, 5);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

std::expected<SocketAddress, std::string> parse_address(std::string_view text) {
  SocketAddress out;
  std::string host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The "]" must be followed at once by ":" and a port, so "[::1]" and "[::1]80" are both
    // refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected(std::string(kBadAddress));
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // The last colon splits host from port, so an unbracketed "::1:80" gives host "::1", which the
    // IPv4 parse below rejects.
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
    // A zone such as "fe80::1%eth0" is refused outright.
    if (host.find('%') != std::string::npos ||
        inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1)
      return std::unexpected(std::string(kBadAddress));
    std::memcpy(&out.storage, &sa, sizeof sa);
    out.length = sizeof sa;
    // The text comes from inet_ntop rather than the input, so "[0:0::1]:80" is stored as
    // "[::1]:80".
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

void SocketAddress::set_port(std::uint16_t port) {
  // Any family other than AF_INET is treated as IPv6.
  if (storage.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
  else
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
  // The last colon is always the port separator in the stored text, so "[::1]:0" becomes
  // "[::1]:8080" for port 8080.
  auto colon = text.rfind(':');
  text = fmt::format("{}:{}", text.substr(0, colon), port);
}

std::expected<int, int> open_listener(const SocketAddress& addr) {
  int fd = ::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  int on = 1;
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

std::uint16_t bound_port(int fd) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // A failed getsockname yields 0, which the caller reads as "cannot be read".
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
  if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

std::string peer_text(const sockaddr_storage& peer) {
  // The zeroed buffer makes an unknown family come back as an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, buf, sizeof buf);
  else if (peer.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, buf, sizeof buf);
  return buf;
}

}  // namespace velk::net
