#include "approval/telegram_sender.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "approval/telegram_channel.hpp"
#include "net/http_client.hpp"
#include "jsonio/json_convert.hpp"
#include "jsonio/json_writer.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace velk::approval {

namespace {

// How much of a refusal's description a warning quotes.
constexpr std::size_t kQuotedDescriptionBytes = 200;

std::size_t utf16_units(char32_t cp) {
  return cp >= 0x10000 ? 2 : 1;
}

// The length of `text` in UTF-16 code units; ill-formed bytes count one each.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) units += utf16_units(util::decode_utf8(text, pos));
  return units;
}

// `text` cut so that it and the cut mark together fit the message limit.
std::string cut_to_limit(std::string text) {
  if (utf16_length(text) <= kTelegramMessageLimit) return text;
  const std::string mark = fmt::format("...\n[truncated at {} chars]", kTelegramMessageLimit);
  const std::size_t room = kTelegramMessageLimit - utf16_length(mark);
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const std::size_t width = utf16_units(util::decode_utf8(text, next));
    if (units + width > room) break;
    units += width;
    pos = next;
  }
  text.resize(pos);
  return text + mark;
}

void warn(const TelegramSender& sender, std::string_view what) {
  if (sender.warnings == nullptr) return;
  const std::string line = redact_secret(
      fmt::format("warning: approval channel '{}': {}\n", sender.name, util::terminal_line(what)),
      sender.bot_token);
  std::fwrite(line.data(), 1, line.size(), sender.warnings);
  std::fflush(sender.warnings);
}

// The Bot API says why it refused in "description"; quote a bounded part of it.
std::string refusal_text(const net::HttpResponse& response) {
  std::string text = fmt::format("sendMessage was refused with status {}", response.status);
  auto body = jsonio::parse_json_value(response.body);
  if (body && body->is_object())
    if (const auto d = body->find("description"); d != body->end() && d->is_string())
      text += ": " + std::string(util::cut_at_boundary(d->get_ref<const std::string&>(),
                                                       kQuotedDescriptionBytes));
  return util::to_utf8_lossy(text);
}

}  // namespace

std::string telegram_message_text(const ApprovalRequest& request, const RequestView& view) {
  std::string text = "Approval required\n\n" + request.description;
  text += "\nrun: " + run_line(view.run);
  if (!view.subject.empty()) {
    text += "\n";
    for (const auto& field : view.subject)
      text += "\n" + util::terminal_line(field.name) + ": " + util::terminal_line(field.value);
  }
  if (request.explanation) text += "\n\nReason: " + *request.explanation;
  // The Bot API refuses text that is not UTF-8; show what can be shown.
  return cut_to_limit(util::to_utf8_lossy(text));
}

std::string send_message_body(std::int64_t chat_id, std::string_view text,
                              std::string_view approval_id) {
  std::string body;
  jsonio::JsonWriter w(body);
  w.begin_object();
  w.key("chat_id");
  w.i64(chat_id);
  w.key("text");
  w.string(text);
  w.key("reply_markup");
  w.begin_object();
  w.key("inline_keyboard");
  w.begin_array();
  w.begin_array();
  const std::pair<std::string_view, std::string_view> buttons[] = {
      {"\u2705 Approve", ":approve"},
      {"\u274C Deny", ":deny"},
  };
  for (const auto& [label, action] : buttons) {
    w.begin_object();
    w.key("text");
    w.string(label);
    w.key("callback_data");
    w.string(std::string(approval_id) + std::string(action));
    w.end_object();
  }
  w.end_array();
  w.end_array();
  w.end_object();
  w.end_object();
  return body;
}

void telegram_channel_listener(std::stop_token stop, events::Subscription& subscription,
                               const TelegramSender& sender) {
  const net::HttpClient client;
  net::HttpRequest call;
  call.method = "POST";
  // The token goes into the path as configured; the URL is never shown anywhere.
  call.url = sender.api_base + "/bot" + sender.bot_token + "/sendMessage";
  call.content_type = "application/json";
  call.timeout = kTelegramSendTimeout;
  call.max_response_bytes = 1024 * 1024;

  while (auto event = subscription.recv(stop)) {
    // The channel subscribes to these kinds only, but a subscription of every event works too:
    // look at the kind and the channel name only.
    const auto* asked = (*event)->kind.get_if<events::ApprovalRequested>();
    if (asked == nullptr || asked->channel != sender.name) continue;
    const auto request = *ApprovalRequest::of(**event);
    const auto view = request_view(*sender.bus->store(), request);
    call.body = send_message_body(sender.chat_id, telegram_message_text(request, view),
                                  request.approval_id);
    // Nothing is published for a failed send and nothing is retried: the request stays for
    // another channel or the step's own deadline.
    const auto response = client.send(call, stop);
    if (!response) {
      if (response.error().kind != net::HttpErrorKind::Cancelled)
        warn(sender, "sendMessage failed: " + response.error().message);
    } else if (response->status < 200 || response->status > 299) {
      warn(sender, refusal_text(*response));
    }
  }
}

}  // namespace velk::approval
