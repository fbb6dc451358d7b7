#pragma once

// Shared by the provider suites: one fake model server per suite and the conversation pieces
// the request tables are made of.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "llm/chat.hpp"
#include "support/fake_model_server.hpp"
#include "util/http_client.hpp"

namespace velk::llm::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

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
  std::shared_ptr<util::HttpClient> client() { return client_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // The only recorded request.
  testing::RecordedRequest only_request() {
    auto seen = server_->requests();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? testing::RecordedRequest{} : seen.front();
  }

 private:
  static inline testing::FakeModelServer* server_ = nullptr;
  std::shared_ptr<util::HttpClient> client_ = std::make_shared<util::HttpClient>();
};

inline ToolDefinition weather_tool() {
  // "type" before "properties" as written; sent with the keys sorted.
  return {"get_weather", "Weather for a city",
          nlohmann::json::parse(
              R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})")};
}

inline ChatRequest request_of(std::vector<Message> messages, std::vector<ToolDefinition> tools,
                              std::optional<float> temperature,
                              std::optional<std::uint32_t> max_tokens) {
  return ChatRequest{std::move(messages), std::move(tools), temperature, max_tokens};
}

}  // namespace velk::llm::test
