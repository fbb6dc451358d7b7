#pragma once

// Starts tests/fixtures/fake_model_server.py as a child process on 127.0.0.1 and talks to its
// control endpoints. One instance per test (or per suite); the destructor stops and reaps the
// child. Construction sets NO_PROXY/no_proxy for loopback, so construct servers before starting
// threads. Failures to start or to reach the server throw std::runtime_error (test helper).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace velk::net {
class HttpClient;
}

namespace velk::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  // As sent: order and case kept; a value without its leading blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;    // the exact bytes
  int connection = 0;  // 1-based number of the TCP connection that carried it

  // The first header of this name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

class FakeModelServer {
 public:
  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Appends one reply object, or a list of them, to the script (see the server's docstring).
  void script(const nlohmann::json& replies);
  std::vector<RecordedRequest> requests() const;
  // TCP connections that carried recorded requests since the last reset.
  int connections() const;
  void reset();

 private:
  void stop();
  nlohmann::json control(const std::string& method, const std::string& name,
                         const std::string& body) const;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<net::HttpClient> client_;
};

// The server script's path, for tests that start it themselves.
std::string fake_model_server_script();

}  // namespace velk::testing
