#pragma once
// The `http_post` output: for each selected event it renders the URL, header and body
// templates with the event's record, sends one request (POST unless configured otherwise) and
// retries on 429, 5xx and requests that cannot complete, then reports the delivery as
// OutboundDispatched or OutboundFailed on the event's stream
// (HttpPostTest.RendersTheRequestAndReportsOnTheEventsStream, HttpPostTest.RetryAndWaitTable).
//
// Waits between attempts: the server's Retry-After seconds (or, for 429, a JSON body's
// parameters.retry_after), capped at 300 s, else backoff_secs[attempt - 1] (its last entry when
// shorter, 1 s when empty). Any other non-2xx status fails at once with "HTTP {code} {reason}";
// running out of attempts fails with "gave up after {n} attempts (last: {what the last attempt
// got})". Each request is limited to 30 s.
//
// Every request carries the handled event's id in the header X-Velk-Event-Id: delivery is at
// least once (a delivery under way at a crash or a service's stop is sent again at the next
// start), so a receiver drops a repeat by that id. In the service every wait and request ends
// early when the output is stopped; that delivery is then left, unreported, for the next start.
// Outside the service (`velk run`) the stop waits for every delivery of what was stored before
// it, each through its whole retry budget, and records each outcome
// (HttpPostTest.OutsideTheServiceTheStopFinishesEveryDelivery).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/output_config.hpp"
#include "connectors/connector.hpp"
#include "connectors/output.hpp"

namespace velk::net {
struct HttpResponse;
}

namespace velk::connectors {

// The header, sent with each request, that names the event it delivers.
inline constexpr std::string_view kEventIdHeader = "X-Velk-Event-Id";

// The server's requested delay in seconds: a Retry-After header of decimal digits, or for a
// 429 without it a JSON body {"parameters": {"retry_after": n}}.
std::optional<std::uint64_t> server_retry_delay(const net::HttpResponse& response);
// The wait before attempt `attempt + 1` when the server names none.
std::uint64_t backoff_seconds(const std::vector<std::uint64_t>& backoff, std::uint32_t attempt);

class HttpPostOutput final : public OutputConnector {
 public:
  // Compiles the templates once, for all the tasks it starts.
  HttpPostOutput(config::HttpPostConfig config, KindSelection selection);

  std::string_view name() const override { return "http_post"; }
  // Fails with InvalidConfig "invalid HTTP method '{}'" when the method is no HTTP token, and as
  // OutputFeed::open does.
  std::expected<ConnectorHandle, ConnectorError> start(std::string instance_name,
                                                       ConnectorContext context) const override;
  // Why a template does not compile: each selected event is then reported failed with it.
  const std::optional<std::string>& template_error() const { return template_error_; }

 private:
  config::HttpPostConfig config_;
  KindSelection selection_;
  std::shared_ptr<const TemplateSet> templates_;
  std::optional<std::string> template_error_;
};

class HttpPostFactory final : public OutputFactory {
 public:
  std::string_view name() const override { return "http_post"; }
  // Refuses a template that does not compile: "url template: {}", "body_template: {}",
  // "header '{}' template: {}".
  std::expected<std::unique_ptr<OutputConnector>, plugin::PluginBuildError> build(
      std::string name, config::yaml::Node config) const override;
};

}  // namespace velk::connectors
