/*
 * Delivers each selected event as an HTTP request. The url, body and header templates are compiled
 * once when the output is constructed. For each event from the output feed, they are rendered
 * against the event's template record, with an event-id header added. The request is then sent
 * with retries on transport errors, 429 and 5xx replies, using the configured backoff or a delay
 * the server gives. The result is reported as dispatched with its status, or as failed with a
 * reason. A template that does not compile makes the factory refuse the output, and every event
 * fails while it stands.
 */
#include "connectors/http_post.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "connectors/context.hpp"
#include "net/http_client.hpp"
#include "net/http_status.hpp"
#include "jsonio/json_convert.hpp"

namespace velk::connectors {

namespace {

constexpr std::string_view kSinkType = "http_post";
// The longest delay a server can ask for, in seconds: a Retry-After of 3600 waits 300.
constexpr std::uint64_t kMaxServerDelay = 300;

// Compiles the output's templates into `set`; the error is the text the output reports.
std::expected<void, std::string> add_templates(TemplateSet& set,
                                               const config::HttpPostConfig& config) {
  // The keys "url", "body" and "header:<name>" are the ones prepare renders by, so the two
  // functions must use the same names.
  if (auto r = set.add("url", config.url); !r) return std::unexpected("url template: " + r.error());
  if (config.body_template)
    if (auto r = set.add("body", *config.body_template); !r)
      return std::unexpected("body_template: " + r.error());
  for (const auto& [name, value] : config.headers)
    if (auto r = set.add("header:" + name, value); !r)
      return std::unexpected(fmt::format("header '{}' template: {}", name, r.error()));
  return {};
}

std::expected<net::HttpRequest, std::string> prepare(const config::HttpPostConfig& config,
                                                     const TemplateSet& set,
                                                     const std::string& method,
                                                     const events::Event& event) {
  // The record is built once and shared by every template of the request.
  const EventRecord record = event_template_context(event);
  net::HttpRequest request;
  request.method = method;
  auto url = set.render("url", record);
  if (!url) return std::unexpected(url.error());
  request.url = std::move(*url);
  if (config.body_template) {
    auto body = set.render("body", record);
    if (!body) return std::unexpected(body.error());
    request.body = std::move(*body);
  }
  for (const auto& [name, value] : config.headers) {
    auto rendered = set.render("header:" + name, record);
    if (!rendered) return std::unexpected(rendered.error());
    request.headers.push_back({name, std::move(*rendered), true});
  }
  // Delivery is at least once (a restart sends again what was under way): the event's id lets
  // a receiver drop a repeat.
  request.headers.push_back({std::string(kEventIdHeader), event.id.to_string(), false});
  // Each attempt may take up to 30 seconds, on top of any wait between attempts.
  request.timeout = std::chrono::seconds(30);
  return request;
}

std::string status_text(std::uint16_t status) {
  return fmt::format("HTTP {} {}", status, net::http_reason_phrase(status));
}

// Only one member describes the result: a status when a 2xx reply came, a reason when delivery
// gave up, or stopped.
struct Outcome {
  std::optional<std::uint16_t> status;  // delivered
  std::string reason;                   // failed
  bool stopped = false;                 // neither: the stop came first
};

Outcome deliver_request(const net::HttpClient& client, const net::HttpRequest& request,
                        const config::RetryConfig& retry, util::Clock& clock,
                        std::stop_token stop) {
  const Outcome stopped{.status = std::nullopt, .reason = {}, .stopped = true};
  std::string last;  // what the last attempt got, for the reason of giving up
  // With attempts set to 0 the loop never runs, `last` stays empty, and the reason reads "gave up
  // after 0 attempts".
  for (std::uint32_t attempt = 1; attempt <= retry.attempts; ++attempt) {
    if (stop.stop_requested()) return stopped;
    auto reply = client.send(request, stop);
    // The configured wait is computed first, and a retryable status may replace it with the
    // server's delay.
    std::uint64_t wait = backoff_seconds(retry.backoff_secs, attempt);
    if (!reply) {
      // A send that failed because of the stop counts as stopped, not as a failed delivery.
      if (stop.stop_requested()) return stopped;
      last = reply.error().message;
    } else if (reply->status >= 200 && reply->status <= 299) {
      return {reply->status, {}};
    } else if (reply->status == 429 || (reply->status >= 500 && reply->status <= 599)) {
      last = status_text(reply->status);
      if (auto delay = server_retry_delay(*reply)) wait = std::min(*delay, kMaxServerDelay);
    } else {
      return {std::nullopt, status_text(reply->status)};
    }
    // There is no sleep after the last attempt; a sleep that returns false was cut short by the
    // stop.
    if (attempt < retry.attempts && !clock.sleep_for(saturating_seconds(wait), stop))
      return stopped;
  }
  if (last.empty()) return {std::nullopt, fmt::format("gave up after {} attempts", retry.attempts)};
  return {std::nullopt, fmt::format("gave up after {} attempts (last: {})", retry.attempts, last)};
}

}  // namespace

std::optional<std::uint64_t> server_retry_delay(const net::HttpResponse& response) {
  // Only a whole number of seconds is read here; any other form, such as a date, makes from_chars
  // fail, and a 429 then falls back to the body.
  if (auto header = response.header("Retry-After")) {
    std::string_view v = *header;
    bool printable = std::all_of(
        v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
    if (printable) {
      auto blank = [](char c) { return c == ' ' || c == '\t'; };
      while (!v.empty() && blank(v.front())) v.remove_prefix(1);
      while (!v.empty() && blank(v.back())) v.remove_suffix(1);
      // Surrounding blanks and one leading '+' are dropped, so " +12 " gives 12; a header that is
      // blank after trimming gives nothing.
      if (v.starts_with('+')) v.remove_prefix(1);
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (!v.empty() && ec == std::errc() && p == v.data() + v.size()) return n;
    }
  }
  // The JSON body fallback applies to 429 only and reads parameters.retry_after; a float or a
  // negative integer gives no delay.
  if (response.status != 429) return std::nullopt;
  auto body = jsonio::parse_json_value(response.body);
  if (!body || !body->is_object()) return std::nullopt;
  auto params = body->find("parameters");
  if (params == body->end() || !params->is_object()) return std::nullopt;
  auto after = params->find("retry_after");
  if (after == params->end() || !after->is_number_integer()) return std::nullopt;
  if (after->is_number_unsigned()) return after->get<std::uint64_t>();
  auto signed_value = after->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

std::uint64_t backoff_seconds(const std::vector<std::uint64_t>& backoff, std::uint32_t attempt) {
  // An empty list waits 1 second, and attempt 0 is treated as attempt 1. Attempts past the end of
  // the list reuse the last entry: with [1, 5], attempt 3 takes index min(2, 1) = 1, which waits
  // 5.
  if (backoff.empty()) return 1;
  std::size_t index = std::min<std::size_t>(attempt == 0 ? 0 : attempt - 1, backoff.size() - 1);
  return backoff[index];
}

HttpPostOutput::HttpPostOutput(config::HttpPostConfig config, KindSelection selection)
    : config_(std::move(config)), selection_(std::move(selection)) {
  auto set = std::make_shared<TemplateSet>();
  // A template error is kept rather than thrown, so build can refuse the output and a started
  // output can report each event as failed.
  if (auto added = add_templates(*set, config_); !added) template_error_ = std::move(added.error());
  templates_ = std::move(set);
}

std::expected<ConnectorHandle, ConnectorError> HttpPostOutput::start(
    std::string instance_name, ConnectorContext context) const {
  auto method = http_method(config_.method);
  if (!method) return std::unexpected(std::move(method.error()));
  auto opened = OutputFeed::open(context, selection_, instance_name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<OutputFeed> feed = std::move(*opened);
  std::stop_source token;
  auto body = [config = config_, templates = templates_, template_error = template_error_,
               instance = instance_name, method = std::move(*method), feed, bus = context.bus,
               clock = context.clock](std::stop_token stop) {
    net::HttpClient client;
    OutputReporter report(bus, instance, kSinkType);
    auto deliver = [&](const events::Event& event, std::stop_token cut) {
      // The event is finished and not retried, because a template error is the same for every
      // attempt.
      if (template_error) {
        report.failed(*template_error, event);
        return Delivery::finished;
      }
      auto request = prepare(config, *templates, method, event);
      if (!request) {
        report.failed(request.error(), event);
        return Delivery::finished;
      }
      Outcome outcome = deliver_request(client, *request, config.retry, *clock, cut);
      if (outcome.status)
        report.dispatched(*outcome.status, event);
      else if (outcome.stopped)
        return Delivery::left;  // a request may take its whole time limit: the stop does not wait
      else
        report.failed(std::move(outcome.reason), event);
      return Delivery::finished;
    };
    // Because finish_at_stop is false, a stop does not wait for deliveries still under way.
    run_output_loop(*feed, stop,
                    OutputLoop{.deliver = deliver, .report = &report, .finish_at_stop = false});
  };
  return start_task(std::move(instance_name), name(), token, std::move(body));
}

std::expected<std::unique_ptr<OutputConnector>, plugin::PluginBuildError> HttpPostFactory::build(
    std::string, config::yaml::Node value) const {
  auto config = config::HttpPostConfig::from_value(value);
  if (!config) return std::unexpected(plugin::PluginBuildError{config.error()});
  auto selection = KindSelection::from_on(config->on);
  auto output = std::make_unique<HttpPostOutput>(std::move(*config), std::move(selection));
  // The constructor's template error becomes the build error, so an output whose templates do not
  // compile is never started.
  if (const auto& error = output->template_error())
    return std::unexpected(plugin::PluginBuildError{*error});
  return output;
}

}  // namespace velk::connectors
