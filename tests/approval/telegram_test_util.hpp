#pragma once
// Helpers of the Telegram suites: a fake Bot API on 127.0.0.1 that records every sendMessage
// and answers as scripted (or hangs until told), a free loopback port for the callback server,
// and presses posted to the callback by a loopback client.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "approval/approval_test_util.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "support/free_port.hpp"

namespace velk::telegram_test {

inline const std::string kToken = "123456:SECRET-bot-token";

struct SentMessage {
  std::string content_type;
  nlohmann::json body;
};

class FakeBotApi {
 public:
  FakeBotApi() {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    server_ = net::HttpServer::bind("127.0.0.1", 0).value();
    server_->start(net::HttpRoute{
        "/bot" + kToken + "/sendMessage", {"POST"}, [this](const net::HttpServerRequest& request) {
          return answer(request);
        }});
  }
  ~FakeBotApi() {
    release();
    server_->stop();
  }
  FakeBotApi(const FakeBotApi&) = delete;
  FakeBotApi& operator=(const FakeBotApi&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // The next sends get these answers, in order; afterwards 200 {"ok":true}.
  void reply_next(std::uint16_t status, std::string body) {
    std::lock_guard lock(mutex_);
    script_.push_back({status, std::move(body)});
  }
  // The next send is recorded and then held unanswered until release().
  void hang_next() {
    std::lock_guard lock(mutex_);
    hang_next_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::vector<SentMessage> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool wait_for_sent(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, approval_test::kPatience, [&] { return sent_.size() >= n; });
  }

 private:
  net::HttpServerResponse answer(const net::HttpServerRequest& request) {
    std::unique_lock lock(mutex_);
    sent_.push_back({std::string(request.header("content-type").value_or("")),
                     nlohmann::json::parse(request.body, nullptr, false)});
    changed_.notify_all();
    if (hang_next_) {
      hang_next_ = false;
      changed_.wait(lock, [&] { return released_; });
    }
    net::HttpServerResponse reply;
    reply.content_type = "application/json";
    reply.body = R"({"ok":true,"result":{}})";
    if (!script_.empty()) {
      reply.status = script_.front().first;
      reply.body = script_.front().second;
      script_.pop_front();
    }
    return reply;
  }

  std::unique_ptr<net::HttpServer> server_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<SentMessage> sent_;
  std::deque<std::pair<std::uint16_t, std::string>> script_;
  bool hang_next_ = false;
  bool released_ = false;
};

using velk::testing::free_port;

// A press (or any update) posted to a callback server.
struct Post {
  std::string body;
  std::string content_type = "application/json";
  std::optional<std::string> secret;
  std::string method = "POST";
  std::string path = "/telegram/callback";
};

inline std::uint16_t post(std::uint16_t port, const Post& p) {
  static const net::HttpClient client;
  net::HttpRequest request;
  request.method = p.method;
  request.url = "http://127.0.0.1:" + std::to_string(port) + p.path;
  request.body = p.body;
  if (!p.content_type.empty()) request.content_type = p.content_type;
  if (p.secret) request.headers.push_back({"X-Telegram-Bot-Api-Secret-Token", *p.secret});
  request.timeout = std::chrono::seconds(30);
  auto response = client.send(request);
  if (!response) {
    ADD_FAILURE() << "post failed: " << response.error().message;
    return 0;
  }
  return response->status;
}

// The update Telegram delivers for a press of `data` by `username` (none: no user name) in
// `chat`.
inline std::string press_update(const std::string& data, std::int64_t chat,
                                std::optional<std::string> username = "alice") {
  nlohmann::json from = {{"id", 42}, {"is_bot", false}, {"first_name", "Alice"}};
  if (username) from["username"] = *username;
  nlohmann::json update = {
      {"update_id", 1},
      {"callback_query",
       {{"id", "77"},
        {"from", from},
        {"message", {{"message_id", 5}, {"chat", {{"id", chat}, {"type", "group"}}}}},
        {"chat_instance", "x"},
        {"data", data}}}};
  return update.dump();
}

}  // namespace velk::telegram_test
