#pragma once
// The `http_inbound` input: a webhook endpoint. Every authenticated POST on the configured path
// carries a JSON document from which JSONPath fields take the stream, the message and
// optionally a correlation id (a UUID as it is, any other text or number as the name-based UUID
// derived from its text, HttpInboundTest.ACorrelationTextThatIsNotAUuidKnowsItsRetry); the message
// is published (connector.hpp: publish_message) and the caller is answered 200 with an empty body
// once its events are stored, and 500 when they are not
// (HttpInboundTest.AStoreFailureIsAnsweredFiveHundred).
//
// Replies: 401 "unauthorized" (bearer token or HMAC signature missing or wrong, checked first and
// in constant time; an empty configured token or secret admits nobody), 400 "invalid_json",
// 400 "extract_failed", 503 "queue_full" with "Retry-After" (in a service whose queue of waiting
// runs is full, for a request of the served pipeline; nothing is recorded), 500 "publish_failed"
// (an event could not be stored), 503 or 500 "lookup_failed" (the store could not say whether the
// call's correlation id is on record: 503 with "Retry-After" when it was busy; nothing is
// recorded), each with the JSON body {"error": code, "detail": text}; the
// server itself answers 404 (other path), 405 (other method, with "Allow: POST") and 413 (a body
// over 2 MiB).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/connector_config.hpp"
#include "connectors/connector.hpp"
#include "connectors/request_ledger.hpp"
#include "connectors/run_backlog.hpp"
#include "net/http_server.hpp"
#include "jsonpath/jsonpath.hpp"

namespace velk::connectors {

struct CompiledExtract {
  jsonpath::JsonPath stream_id;
  jsonpath::JsonPath content;
  std::optional<jsonpath::JsonPath> user;  // compiled as a check; never evaluated
  std::optional<jsonpath::JsonPath> correlation_id;
};

// What every request of one started connector shares; immutable.
struct HttpInboundState {
  std::string name;
  std::string pipeline_input;
  std::optional<std::string> pipeline;
  config::AuthConfig auth;
  std::shared_ptr<const CompiledExtract> extract;
  std::shared_ptr<events::EventBus> bus;
  std::shared_ptr<const RunBacklog> backlog;  // none: never refused for load
  // none: a caller's correlation id is not checked against what is on record
  std::shared_ptr<RequestLedger> ledger;
};

// The seconds a refused caller is told to wait before it tries again.
inline constexpr std::string_view kQueueFullRetryAfter = "10";

// Handles one request that reached the route (safe on any number of threads at once).
net::HttpServerResponse http_inbound_handler(const HttpInboundState& state,
                                             const net::HttpServerRequest& request);

// The JSON error reply {"error": code, "detail": detail}.
net::HttpServerResponse inbound_error_response(std::uint16_t status, std::string_view code,
                                               std::string_view detail);

class HttpInboundConnector final : public InputConnector {
 public:
  HttpInboundConnector(config::HttpInboundConfig config,
                       std::shared_ptr<const CompiledExtract> extract)
      : config_(std::move(config)), extract_(std::move(extract)) {}

  std::string_view name() const override { return "http_inbound"; }
  // Binds the listener first: an address that does not parse gives InvalidConfig "invalid
  // host/port '{}:{}': {}", one that cannot be bound gives Bind; nothing runs then.
  std::expected<ConnectorHandle, ConnectorError> start(std::string instance_name,
                                                       ConnectorContext context) const override;

 private:
  config::HttpInboundConfig config_;
  std::shared_ptr<const CompiledExtract> extract_;
};

class HttpInboundFactory final : public InputFactory {
 public:
  std::string_view name() const override { return "http_inbound"; }
  // Refuses besides the reader's errors: a path without a leading "/", a token or secret that
  // still holds an unexpanded "${", and a JSONPath that does not compile.
  std::expected<std::unique_ptr<InputConnector>, plugin::PluginBuildError> build(
      std::string name, config::yaml::Node config) const override;
};

}  // namespace velk::connectors
