#pragma once

// A loopback port nobody listens on right now: bound on 127.0.0.1 with port 0, then released.

#include <cstdint>
#include <stdexcept>

#include "net/http_server.hpp"

namespace velk::testing {

inline std::uint16_t free_port() {
  auto probe = net::HttpServer::bind("127.0.0.1", 0);
  if (!probe) throw std::runtime_error(probe.error().message);
  return (*probe)->port();
}

}  // namespace velk::testing
