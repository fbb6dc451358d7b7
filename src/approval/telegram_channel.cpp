/*
 * Turns a Telegram channel entry into a running channel. `start` checks the entry and binds the
 * HTTP callback server, whose POST route shares one immutable callback state. It then subscribes
 * to this channel's approval requests and hands them to a sender loop. The handle holds two
 * jthreads: the first stops the server once asked to stop, and the second runs the sender. The
 * factory builds channels from YAML entries, and `redact_secret` masks the bot token in texts.
 */
#include "approval/telegram_channel.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>
#include <utility>

#include "approval/telegram_callback.hpp"
#include "approval/telegram_sender.hpp"
#include "net/http_server.hpp"
#include "util/clock.hpp"

namespace velk::approval {

namespace {

constexpr std::string_view kDefaultName = "telegram";

// The host (brackets kept for IPv6) and port of an address in standard text form.
std::pair<std::string, std::uint16_t> split_address(const std::string& address) {
  // The last colon separates the port, so colons inside a bracketed IPv6 host stay in the host:
  // "[::1]:8443" gives "[::1]" and 8443.
  const auto colon = address.rfind(':');
  std::uint16_t port = 0;
  const char* digits = address.data() + colon + 1;
  // If the digits do not parse, from_chars leaves `port` at 0.
  std::from_chars(digits, address.data() + address.size(), port);
  return {address.substr(0, colon), port};
}

}  // namespace

TelegramChannel::TelegramChannel(config::TelegramChannelConfig config, TelegramSettings settings)
    : config_(std::move(config)), settings_(std::move(settings)) {}

std::string_view TelegramChannel::name() const {
  return config_.name ? std::string_view(*config_.name) : kDefaultName;
}

std::expected<ApprovalChannelHandle, std::string> TelegramChannel::start(
    std::shared_ptr<events::EventBus> bus) {
  // Everything the entry can get wrong is refused before a socket exists.
  auto address = net::parse_socket_address(config_.bind);
  if (!address)
    return std::unexpected(fmt::format("invalid bind '{}': {}", config_.bind, address.error()));
  if (!config_.callback_path.starts_with("/"))
    return std::unexpected(
        fmt::format("invalid callback_path '{}': it must begin with \"/\"", config_.callback_path));
  if (config_.secret_token && config_.secret_token->empty())
    return std::unexpected(std::string("secret_token is empty: set a secret or leave the key out"));

  // Only the address returned by parse_socket_address is split, so it already has the form
  // split_address expects.
  const auto [host, port] = split_address(*address);
  auto bound = net::HttpServer::bind(host, port);
  if (!bound) {
    const auto& e = bound.error();
    // An address the server itself rejects is reported with the same text as one that failed to
    // parse; any other failure names the server's own form of the address.
    if (e.kind == net::HttpServerErrorKind::InvalidAddress)
      return std::unexpected(fmt::format("invalid bind '{}': {}", config_.bind, e.message));
    return std::unexpected(fmt::format("failed to bind {}: {}", e.address, e.message));
  }
  std::shared_ptr<net::HttpServer> server = std::move(*bound);

  // An owned copy, because the state, the sender and the filter lambda keep the name beyond this
  // call, while name() only views config_.
  const std::string channel_name(name());
  if (!config_.secret_token && settings_.warnings != nullptr) {
    std::fprintf(settings_.warnings,
                 "warning: approval channel '%s' accepts unauthenticated presses on %s%s: set "
                 "secret_token\n",
                 channel_name.c_str(), server->address().c_str(), config_.callback_path.c_str());
    std::fflush(settings_.warnings);
  }

  // The route handler captures this state by shared pointer, so it stays alive as long as the
  // server can call the handler.
  auto state = std::make_shared<const TelegramCallbackState>(
      TelegramCallbackState{.name = channel_name,
                            .secret_token = config_.secret_token,
                            .chat_id = config_.chat_id,
                            .bus = bus});
  auto sender =
      std::make_shared<const TelegramSender>(TelegramSender{.name = channel_name,
                                                            .bot_token = config_.bot_token,
                                                            .chat_id = config_.chat_id,
                                                            .api_base = settings_.api_base,
                                                            .warnings = settings_.warnings,
                                                            .bus = bus});

  // Starting the server or a jthread can throw system_error; the catch stops the server so nothing
  // is left bound after a failure.
  try {
    server->start(net::HttpRoute{
        config_.callback_path, {"POST"}, [state](const net::HttpServerRequest& request) {
          return telegram_callback_handler(*state, request);
        }});
    // The subscription exists before start returns, so a request published right after reaches
    // the sender.
    // Only the requests for this channel reach the sender.
    auto subscription = bus->subscribe_own([channel_name](const events::Event& e) {
      const auto* asked = e.kind.get_if<events::ApprovalRequested>();
      return asked != nullptr && asked->channel == channel_name;
    });
    std::vector<std::jthread> tasks;
    // This task does nothing but wait, and its stop is what shuts the callback server down.
    tasks.emplace_back([server](std::stop_token stop) {
      util::wait_for_stop(stop);
      // Stops accepting at once; presses already being handled are answered first.
      server->stop();
    });
    tasks.emplace_back(
        [sender, subscription = std::move(subscription)](std::stop_token stop) mutable {
          try {
            // An exception here ends only the sending thread; the callback server keeps running.
            telegram_channel_listener(stop, subscription, *sender);
          } catch (...) {
            // Nothing more is sent; presses on messages already sent are still answered.
          }
        });
    return ApprovalChannelHandle(channel_name, std::move(tasks));
  } catch (const std::system_error& e) {
    server->stop();
    return std::unexpected(std::string(e.what()));
  }
}

TelegramChannelFactory::TelegramChannelFactory(TelegramSettings settings)
    : settings_(std::move(settings)) {}

std::expected<std::unique_ptr<ApprovalChannel>, plugin::PluginBuildError>
TelegramChannelFactory::build(std::string name, config::yaml::Node config) const {
  // A tag says nothing about a Telegram entry: read the value under it.
  config.tag.clear();
  auto read = config::TelegramChannelConfig::from_value(config);
  if (!read) return std::unexpected(plugin::PluginBuildError{std::move(read.error())});
  // The name given to the factory replaces whatever name the entry's own value held.
  read->name = std::move(name);
  return std::make_unique<TelegramChannel>(std::move(*read), settings_);
}

std::string redact_secret(std::string_view text, std::string_view secret) {
  // Without this check, find would match the empty secret at `pos` again and again, so the loop
  // would never end.
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto found = text.find(secret, pos);
    if (found == std::string_view::npos) break;
    out.append(text.substr(pos, found - pos));
    out += "***";
    pos = found + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace velk::approval
