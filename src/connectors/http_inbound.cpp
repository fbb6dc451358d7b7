#include "connectors/http_inbound.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "connectors/json_fields.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "jsonio/json_convert.hpp"
#include "jsonio/json_writer.hpp"
#include "util/uuid.hpp"

namespace velk::connectors {

namespace {

// A header value counts only when it is visible ASCII or tabs.
bool visible(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string_view presented(const net::HttpServerRequest& request, std::string_view header) {
  if (!is_token(header)) return {};
  auto value = request.header(header);
  if (!value || !visible(*value)) return {};
  return *value;
}

// The detail of a refused request, or none when it may pass.
std::optional<std::string> authenticate(const config::AuthConfig& auth,
                                        const net::HttpServerRequest& request) {
  if (const auto* bearer = std::get_if<config::AuthBearer>(&auth.kind)) {
    std::string_view value = presented(request, "Authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (!bearer->token.empty() && value.starts_with(scheme) &&
        util::constant_time_equal(value.substr(scheme.size()), bearer->token))
      return std::nullopt;
    return std::string("bearer token missing or invalid");
  }
  if (const auto* hmac = std::get_if<config::AuthHmac>(&auth.kind)) {
    std::string_view value = presented(request, hmac->header);
    if (!hmac->secret.empty()) {
      std::string expected = hmac->prefix.value_or("");
      expected += util::hex_encode(util::hmac_sha256(hmac->secret, request.body));
      if (util::constant_time_equal(value, expected)) return std::nullopt;
    }
    return fmt::format("invalid HMAC signature in header '{}'", hmac->header);
  }
  return std::nullopt;
}

// The reply to a call whose correlation id the store cannot look up: recorded now, it might be a
// retry of a call on record and run twice, so nothing is recorded and the caller tries again; a
// busy store is told as 503 with "Retry-After", any other failure as 500.
net::HttpServerResponse lookup_failed(const events::StoreError& error) {
  if (!error.is_transient()) return inbound_error_response(500, "lookup_failed", error.to_string());
  auto busy = inbound_error_response(503, "lookup_failed", error.to_string());
  busy.headers.emplace_back("Retry-After", std::string(kQueueFullRetryAfter));
  return busy;
}

// The namespace of the identifiers derived from a caller's correlation text that is not a UUID.
constexpr util::Uuid::Bytes kCorrelationSpace = {0xeb, 0x57, 0x9b, 0x73, 0xed, 0xbc, 0x43, 0x9c,
                                                 0x97, 0xbe, 0xb6, 0x9a, 0x84, 0xa3, 0x28, 0xb8};

// A caller's correlation text as an identifier: a UUID is taken as it is; any other text (a
// sender's delivery id such as "evt_42") gives the identifier derived from it, so a retry that
// repeats the text is known as the same call.
util::Uuid correlation_of(std::string_view text) {
  if (auto id = util::Uuid::parse(text)) return *id;
  return util::Uuid::from_name(util::Uuid(kCorrelationSpace), text);
}

bool is_loopback(std::string_view host) {
  return host.starts_with("127.") || host == "[::1]" || host == "::1" ||
         host == "[0:0:0:0:0:0:0:1]";
}

}  // namespace

net::HttpServerResponse inbound_error_response(std::uint16_t status, std::string_view code,
                                               std::string_view detail) {
  net::HttpServerResponse reply;
  reply.status = status;
  jsonio::JsonWriter w(reply.body);
  w.begin_object();
  w.key("error");
  w.string(code);
  w.key("detail");
  w.string(detail);
  w.end_object();
  reply.content_type = "application/json";
  return reply;
}

net::HttpServerResponse http_inbound_handler(const HttpInboundState& state,
                                             const net::HttpServerRequest& request) {
  if (auto refused = authenticate(state.auth, request))
    return inbound_error_response(401, "unauthorized", *refused);
  auto document = jsonio::parse_json_value(request.body);
  if (!document) return inbound_error_response(400, "invalid_json", document.error().text());
  auto stream = extract_json_text(state.extract->stream_id, *document, "extract.stream_id");
  if (!stream) return inbound_error_response(400, "extract_failed", stream.error());
  auto content = extract_json_text(state.extract->content, *document, "extract.content");
  if (!content) return inbound_error_response(400, "extract_failed", content.error());

  std::optional<util::Uuid> correlation;
  if (state.extract->correlation_id)
    if (const auto* match = state.extract->correlation_id->first(*document))
      if (auto text = json_value_to_text(*match)) correlation = correlation_of(*text);

  // A call that repeats a correlation id on record was accepted before (a caller's retry, most
  // likely): it is answered as then and records nothing, so it never runs a second time.
  net::HttpServerResponse ok;
  ok.status = 200;
  if (correlation && state.ledger) {
    auto known = state.ledger->contains(*correlation);
    if (!known) return lookup_failed(known.error());
    if (*known) return ok;
  }

  // A full queue refuses before anything is recorded: the caller may simply send it again.
  if (state.backlog && state.backlog->full_for(state.pipeline)) {
    auto refused = inbound_error_response(503, "queue_full", "too many runs waiting; retry later");
    refused.headers.emplace_back("Retry-After", std::string(kQueueFullRetryAfter));
    return refused;
  }
  // Two calls with one id at once: the one that claims it first is recorded.
  if (correlation && state.ledger) {
    auto claimed = state.ledger->claim(*correlation);
    if (!claimed) return lookup_failed(claimed.error());
    if (!*claimed) return ok;
  }

  ArrivedMessage message{.stream = std::move(*stream),
                         .instance = state.name,
                         .text = std::move(*content),
                         .pipeline = state.pipeline,
                         .pipeline_input = state.pipeline_input,
                         .correlation_id = correlation.value_or(util::Uuid::new_v4())};
  // The caller hears 200 only when every event of its call is on record.
  if (auto published = publish_message(*state.bus, message); !published) {
    if (correlation && state.ledger) state.ledger->release(*correlation);
    return inbound_error_response(500, "publish_failed", published.error().to_string());
  }
  if (correlation && state.ledger) state.ledger->settle(*correlation);
  return ok;
}

std::expected<ConnectorHandle, ConnectorError> HttpInboundConnector::start(
    std::string instance_name, ConnectorContext context) const {
  auto server = net::HttpServer::bind(config_.host, config_.port);
  if (!server) {
    const auto& e = server.error();
    if (e.kind == net::HttpServerErrorKind::InvalidAddress)
      return std::unexpected(ConnectorError::invalid_config(
          fmt::format("invalid host/port '{}:{}': {}", config_.host, config_.port, e.message)));
    return std::unexpected(ConnectorError::bind(e.address, e.message));
  }
  if (std::holds_alternative<config::AuthNone>(config_.auth.kind) && !is_loopback(config_.host))
    std::fprintf(stderr, "warning: http_inbound '%s' accepts unauthenticated requests on %s\n",
                 instance_name.c_str(), (*server)->address().c_str());

  auto state = std::make_shared<const HttpInboundState>(
      HttpInboundState{.name = instance_name,
                       .pipeline_input = config_.pipeline_input,
                       .pipeline = config_.pipeline,
                       .auth = config_.auth,
                       .extract = extract_,
                       .bus = context.bus,
                       .backlog = context.backlog,
                       .ledger = context.ledger});
  (*server)->start(
      net::HttpRoute{config_.path, {"POST"}, [state](const net::HttpServerRequest& request) {
                       return http_inbound_handler(*state, request);
                     }});
  std::shared_ptr<net::HttpServer> running = std::move(*server);
  std::stop_source token;
  auto body = [running](std::stop_token stop) {
    util::wait_for_stop(stop);
    // Stops accepting at once; requests in progress are answered before this returns.
    running->stop();
  };
  return start_task(std::move(instance_name), name(), token, std::move(body));
}

std::expected<std::unique_ptr<InputConnector>, plugin::PluginBuildError> HttpInboundFactory::build(
    std::string, config::yaml::Node value) const {
  auto config = config::HttpInboundConfig::from_value(value);
  if (!config) return std::unexpected(plugin::PluginBuildError{config.error()});
  auto invalid = [](std::string m) {
    return std::unexpected(
        plugin::PluginBuildError{ConnectorError::invalid_config(std::move(m)).to_string()});
  };
  if (!config->path.starts_with("/"))
    return invalid(fmt::format("path '{}' must begin with '/'", config->path));
  if (const auto* bearer = std::get_if<config::AuthBearer>(&config->auth.kind);
      bearer && bearer->token.find("${") != std::string::npos)
    return invalid("auth.token holds an unexpanded placeholder");
  if (const auto* hmac = std::get_if<config::AuthHmac>(&config->auth.kind);
      hmac && hmac->secret.find("${") != std::string::npos)
    return invalid("auth.secret holds an unexpanded placeholder");

  auto stream_id = compile_json_path("extract.stream_id", config->extract.stream_id);
  if (!stream_id) return invalid(stream_id.error());
  auto content = compile_json_path("extract.content", config->extract.content);
  if (!content) return invalid(content.error());
  auto extract =
      std::make_shared<CompiledExtract>(CompiledExtract{.stream_id = std::move(*stream_id),
                                                        .content = std::move(*content),
                                                        .user = std::nullopt,
                                                        .correlation_id = std::nullopt});
  if (config->extract.user) {
    auto user = compile_json_path("extract.user", *config->extract.user);
    if (!user) return invalid(user.error());
    extract->user = std::move(*user);
  }
  if (config->extract.correlation_id) {
    auto id = compile_json_path("extract.correlation_id", *config->extract.correlation_id);
    if (!id) return invalid(id.error());
    extract->correlation_id = std::move(*id);
  }
  return std::make_unique<HttpInboundConnector>(std::move(*config), std::move(extract));
}

}  // namespace velk::connectors
