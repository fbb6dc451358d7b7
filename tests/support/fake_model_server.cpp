/*
 * Starts the Python fake model server as a child process and drives it over its HTTP control
 * endpoints. The child's stdin is a pipe whose write end the parent keeps open in stdin_fd_; the
 * script is started with --exit-on-stdin-eof, so closing that end asks it to exit. The port comes
 * from the first line the child writes to stdout. stop closes stdin and then reaps the child,
 * killing it if it lingers. control carries every script, reset and query call, and requests()
 * turns the recorded JSON entries back into RecordedRequest values.
 */
#include "support/fake_model_server.hpp"
#include "support/python.hpp"
#include "support/source_dir.hpp"

#include "util/crypto.hpp"
#include "net/http_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velk::testing {
namespace {

// Folds only A–Z, by adding 32, so "Content-Type" equals "content-type" while other bytes must
// match exactly; unequal lengths fail before any byte is compared.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads one line from `fd`, waiting at most `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Reads one byte per poll, so nothing after the newline is consumed. On timeout, EOF or a read
  // error it returns what it has gathered, which may be partial or empty.
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return line;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or failure loops back, and the deadline check above then ends the wait.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0 || c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

std::string fake_model_server_script() {
  return velk::testing::source_dir().string() + "/tests/fixtures/fake_model_server.py";
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequal(key, name)) return value;
  }
  return std::nullopt;
}

FakeModelServer::FakeModelServer() {
  // Set in the process environment before any client exists, so loopback requests skip any proxy,
  // and the child inherits the values through environ.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  int in[2];
  int out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 file actions still give the
  // child its stdin and stdout, because the copies dup2 makes do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string script = fake_model_server_script();
  std::string python = kDebianPython;
  std::string flag = "--exit-on-stdin-eof";
  char* argv[] = {python.data(), script.data(), flag.data(), nullptr};
  int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends so that stdin_fd_ is the only writer left; closing it later
  // gives the child EOF.
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    close(out[0]);
    close(stdin_fd_);
    throw std::runtime_error("cannot start the fake model server");
  }
  // The first line must be "PORT <n>". For example, "PORT 41234" gives port_ 41234, parsed from
  // the text after the five-character prefix.
  std::string line = read_line(out[0], std::chrono::seconds(60));
  close(out[0]);
  if (!line.starts_with("PORT ")) {
    // stop closes stdin and reaps the child, so a failed start leaves no process behind.
    stop();
    throw std::runtime_error("the fake model server did not report its port: " + line);
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  client_ = std::make_unique<net::HttpClient>();
}

FakeModelServer::~FakeModelServer() {
  stop();
}

// Each field is reset after use, so calling stop again does nothing.
void FakeModelServer::stop() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    // The child is polled every 10 ms for up to 5 s to exit on its own, and only then killed and
    // waited on.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
}

std::string FakeModelServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

nlohmann::json FakeModelServer::control(const std::string& method, const std::string& name,
                                        const std::string& body) const {
  net::HttpRequest request;
  request.method = method;
  request.url = url() + "/_control/" + name;
  request.body = body;
  // Only a non-empty body is sent as JSON; GET calls pass an empty one.
  if (!body.empty()) request.content_type = "application/json";
  request.timeout = std::chrono::seconds(30);
  auto response = client_->send(request);
  // A transport failure and a non-200 status both throw; a 200 reply must be JSON, or parse
  // throws.
  if (!response)
    throw std::runtime_error("fake model server control failed: " + response.error().message);
  if (response->status != 200)
    throw std::runtime_error("fake model server control refused: " + response->body);
  return nlohmann::json::parse(response->body);
}

void FakeModelServer::script(const nlohmann::json& replies) {
  control("POST", "script", replies.dump());
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
  std::vector<RecordedRequest> out;
  // Each entry holds method, path, headers as [name, value] pairs, a base64 body and a connection
  // number; a missing field makes at() throw.
  for (const auto& entry : control("GET", "requests", "")) {
    RecordedRequest request;
    request.method = entry.at("method").get<std::string>();
    request.path = entry.at("path").get<std::string>();
    for (const auto& header : entry.at("headers")) {
      request.headers.emplace_back(header.at(0).get<std::string>(),
                                   header.at(1).get<std::string>());
    }
    auto body = util::base64_decode(entry.at("body_b64").get<std::string>());
    if (!body) throw std::runtime_error("fake model server: recorded body is not base64");
    request.body = std::move(*body);
    request.connection = entry.at("connection").get<int>();
    out.push_back(std::move(request));
  }
  return out;
}

int FakeModelServer::connections() const {
  return control("GET", "stats", "").at("connections").get<int>();
}

void FakeModelServer::reset() {
  control("POST", "reset", "{}");
}

}  // namespace velk::testing
