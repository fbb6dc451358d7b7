#pragma once

// Shared by the provider suites: one fake model server per suite, the conversation pieces the
// request tables are made of, and the checks both clients go through alike.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "llm/chat.hpp"
#include "llm/provider.hpp"
#include "support/fake_model_server.hpp"
#include "net/http_client.hpp"

namespace velk::llm::test {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Reply = std::expected<ChatResponse, LlmError>;

// A reply script for the fake server and the error the call must end with.
struct ErrorCase {
  const char* name;
  nlohmann::json reply;
  LlmError expected;
};

// One server for the whole suite (starting Python per test would dominate the run time).
class ProviderSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::FakeModelServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->reset(); }

  testing::FakeModelServer& server() { return *server_; }
  std::string base_url() const { return server_->url() + "/v1"; }
  std::shared_ptr<net::HttpClient> client() { return client_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // The only recorded request.
  testing::RecordedRequest only_request() {
    auto seen = server_->requests();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? testing::RecordedRequest{} : seen.front();
  }

  // Each case alone: the call fails with the expected error after exactly one request.
  void expect_errors(const LlmProvider& provider, const ChatRequest& request,
                     const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
      server_->reset();
      server_->script(c.reply);
      auto reply = provider.chat(request);
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(without_request(reply.error()), c.expected) << c.name;
      // An error answer names the request it answered.
      if (c.expected.kind == LlmError::Kind::Api) expect_names_the_request(reply.error());
      EXPECT_EQ(server_->requests().size(), 1u) << c.name;
    }
  }

  // Two calls on one provider, both held by the server until both have arrived.
  std::array<Reply, 2> two_calls_at_once(const LlmProvider& provider, const ChatRequest& request,
                                         const nlohmann::json& held) {
    server_->script({held, held});
    std::array<Reply, 2> results;
    {
      std::jthread a([&] { results[0] = provider.chat(request); });
      std::jthread b([&] { results[1] = provider.chat(request); });
    }
    return results;
  }

  // A call the server never answers, stopped once the server holds it: it ends at once,
  // cancelled.
  void expect_stop_ends_a_hanging_call(const LlmProvider& provider, const ChatRequest& request) {
    using namespace std::chrono_literals;
    server_->script({{"hang", true}});
    const auto before = server_->requests().size();
    std::stop_source stop;
    std::atomic<std::chrono::steady_clock::rep> stopped_at{0};
    std::jthread stopper([&] {
      const auto limit = std::chrono::steady_clock::now() + 60s;
      while (server_->requests().size() == before && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(5ms);
      stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
      stop.request_stop();
    });
    auto reply = provider.chat(request, stop.get_token());
    const auto returned = std::chrono::steady_clock::now();
    stopper.join();
    // The stop wakes the call itself; the bound only allows for a starved machine.
    EXPECT_LT(returned - std::chrono::steady_clock::time_point(
                             std::chrono::steady_clock::duration(stopped_at.load())),
              10s);
    ASSERT_FALSE(reply);
    EXPECT_EQ(without_request(reply.error()), LlmError::http("request cancelled"));
    expect_names_the_request(reply.error());
  }

  static LlmError without_request(LlmError error) {
    error.request.clear();
    return error;
  }

  // "POST <base_url>/<path> (`llm.base_url`: <base_url>)".
  void expect_names_the_request(const LlmError& error) const {
    EXPECT_TRUE(error.request.starts_with("POST " + base_url() + "/")) << error.request;
    EXPECT_TRUE(error.request.ends_with(" (`llm.base_url`: " + base_url() + ")")) << error.request;
  }

 private:
  static inline testing::FakeModelServer* server_ = nullptr;
  std::shared_ptr<net::HttpClient> client_ = std::make_shared<net::HttpClient>();
};

inline ToolDefinition weather_tool() {
  // "type" before "properties" as written; sent with the keys sorted.
  return {"get_weather", "Weather for a city",
          nlohmann::json::parse(
              R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})")};
}

// A reply body and what it decodes to.
struct DecodeCase {
  const char* name;
  std::string body;
  ChatResponse expected;
};
using Decoder = Reply (*)(std::string_view);

inline void expect_decodes(Decoder decode, const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    auto reply = decode(c.body);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().to_string();
    EXPECT_EQ(*reply, c.expected) << c.name;
  }
}

// Every body fails with the one decoding error, whatever the reader found.
inline void expect_undecodable(Decoder decode,
                               const std::vector<std::pair<const char*, std::string>>& cases) {
  for (const auto& [name, body] : cases) {
    auto reply = decode(body);
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error(), LlmError::serialization("error decoding response body")) << name;
  }
}

inline ChatRequest request_of(std::vector<Message> messages, std::vector<ToolDefinition> tools,
                              std::optional<float> temperature,
                              std::optional<std::uint32_t> max_tokens) {
  return ChatRequest{std::move(messages), std::move(tools), temperature, max_tokens};
}

// The smallest conversation: one user turn, nothing else set.
inline ChatRequest one_question() {
  return request_of({Message::user("q")}, {}, std::nullopt, std::nullopt);
}

}  // namespace velk::llm::test
