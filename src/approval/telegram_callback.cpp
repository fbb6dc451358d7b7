#include "approval/telegram_callback.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <limits>
#include <string_view>

#include "approval/approval_channel.hpp"
#include "util/crypto.hpp"
#include "jsonio/json_convert.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace velk::approval {

namespace {

constexpr std::string_view kSecretHeader = "x-telegram-bot-api-secret-token";

net::HttpServerResponse status_only(std::uint16_t status) {
  net::HttpServerResponse reply;
  reply.status = status;
  return reply;
}

net::HttpServerResponse plain_text(std::uint16_t status, std::string body) {
  net::HttpServerResponse reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = "text/plain; charset=utf-8";
  return reply;
}

// "application/json" or "application/<anything>+json", parameters ignored.
bool names_json(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view media = *content_type;
  media = media.substr(0, media.find(';'));
  const std::string lowered = util::to_lower_ascii(util::trim_white_space(media));
  constexpr std::string_view prefix = "application/";
  if (!std::string_view(lowered).starts_with(prefix)) return false;
  const std::string_view subtype = std::string_view(lowered).substr(prefix.size());
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// The secret a request presents: a missing header and one that is not visible ASCII (or tab)
// both present nothing.
std::string_view presented_secret(const net::HttpServerRequest& request) {
  const auto value = request.header(kSecretHeader);
  if (!value) return {};
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  return *value;
}

struct Press {
  std::string approval_id;
  bool granted = false;
  std::string decided_by;
  std::optional<std::int64_t> chat_id;  // where the pressed message lies, when the update says
};

// The press an update carries, or nullopt for anything else.
std::optional<Press> read_press(const nlohmann::json& update) {
  if (!update.is_object()) return std::nullopt;
  const auto query = update.find("callback_query");
  if (query == update.end() || !query->is_object() || query->empty()) return std::nullopt;
  const auto data = query->find("data");
  if (data == query->end() || !data->is_string()) return std::nullopt;
  const auto& text = data->get_ref<const std::string&>();
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view action = std::string_view(text).substr(colon + 1);
  Press press;
  if (action == "approve")
    press.granted = true;
  else if (action != "deny")
    return std::nullopt;
  press.approval_id = text.substr(0, colon);

  press.decided_by = "telegram";
  if (const auto from = query->find("from"); from != query->end() && from->is_object())
    if (const auto user = from->find("username"); user != from->end() && user->is_string())
      press.decided_by += ":" + user->get<std::string>();

  if (const auto message = query->find("message"); message != query->end() && message->is_object())
    if (const auto chat = message->find("chat"); chat != message->end() && chat->is_object())
      if (const auto id = chat->find("id"); id != chat->end()) {
        if (id->is_number_integer())
          press.chat_id = id->get<std::int64_t>();
        else if (id->is_number_unsigned() &&
                 id->get<std::uint64_t>() <=
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          press.chat_id = static_cast<std::int64_t>(id->get<std::uint64_t>());
      }
  return press;
}

enum class Lookup { Found, Decided, Missing, Failed };

// Searches the log from its beginning for this channel's request of `approval_id`, and after it
// for a decision on it: Decided when one is there already.
Lookup find_request(events::EventStore& store, const std::string& channel,
                    const std::string& approval_id, std::optional<ApprovalRequest>& found) {
  std::uint64_t from = 0;
  while (true) {
    auto batch = store.read_all_with_ids(from, kCallbackSearchBatch);
    if (!batch) return Lookup::Failed;
    for (const auto& [global_id, event] : *batch) {
      if (found) {
        if (const std::string* decided = decided_approval_id(event);
            decided && *decided == approval_id)
          return Lookup::Decided;
        continue;
      }
      const auto* request = event.kind.get_if<events::ApprovalRequested>();
      if (request != nullptr && request->approval_id == approval_id && request->channel == channel)
        found = ApprovalRequest::of(event);
    }
    if (batch->size() < kCallbackSearchBatch) return found ? Lookup::Found : Lookup::Missing;
    from = batch->back().first;
  }
}

}  // namespace

net::HttpServerResponse telegram_callback_handler(const TelegramCallbackState& state,
                                                  const net::HttpServerRequest& request) {
  if (!names_json(request.header("content-type")))
    return plain_text(415, "Expected request with `Content-Type: application/json`");
  auto update = jsonio::parse_json_value(request.body);
  if (!update)
    return plain_text(
        400, fmt::format("Failed to parse the request body as JSON: {}", update.error().text()));

  if (state.secret_token &&
      !util::constant_time_equal(presented_secret(request), *state.secret_token))
    return status_only(401);

  const auto press = read_press(*update);
  if (!press) return status_only(200);
  if (press->chat_id != state.chat_id) return status_only(403);

  // One decision per approval: presses are decided one at a time, and a press on a request
  // that is decided already (here, by another press, or by its step) publishes nothing.
  util::MutexLock deciding(*state.deciding);
  std::optional<ApprovalRequest> found;
  switch (find_request(*state.bus->store(), state.name, press->approval_id, found)) {
    case Lookup::Failed:
      return status_only(500);
    case Lookup::Missing:
      return status_only(404);
    case Lookup::Decided:
      return status_only(200);
    case Lookup::Found:
      break;
  }
  if (auto published =
          state.bus->publish_decision(decision_event(*found, press->granted, press->decided_by));
      !published) {
    // Decided meanwhile (the step's own deadline, another channel), or withdrawn (no step of
    // this process waits for it any more): the press changes nothing.
    const auto cause = published.error().cause();
    if (cause == events::StoreError::Cause::Decided ||
        cause == events::StoreError::Cause::Withdrawn)
      return status_only(200);
    return status_only(500);
  }
  return status_only(200);
}

}  // namespace velk::approval
