#pragma once
// The sending side of the Telegram channel: one `sendMessage` per request addressed to the
// channel, strictly one after another.
//
// The message (plain text, no formatting mode):
//
//   Approval required
//
//   <description>
//   run: pipeline '<p>', stream <s>, requested <YYYY-MM-DD HH:MM:SS> UTC
//
//   <field>: <value>        one line per field of the intention the request was raised for
//
//   Reason: <explanation>   only when the request has one
//
// Field names and values are escaped so each stays on its line and shows every character
// (approval_subject.hpp): the human sees the whole command, not only the description's start.
// A message longer than Telegram's limit is cut there, and says so.
//
// The request body: {"chat_id": <integer>, "text": <message>, "reply_markup": {"inline_keyboard":
// [[{"text": "✅ Approve", "callback_data": "<approval id>:approve"}, {"text": "❌ Deny",
// "callback_data": "<approval id>:deny"}]]}}.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "approval/approval_channel.hpp"
#include "approval/approval_subject.hpp"
#include "events/bus.hpp"

namespace velk::approval {

// Telegram refuses a message text longer than this many characters (counted as UTF-16 code
// units, which is never fewer than the characters a human sees).
inline constexpr std::size_t kTelegramMessageLimit = 4096;
// How long one send may take before it is given up; a Bot API that hangs must not hold every
// later request of the channel for ever.
inline constexpr std::chrono::seconds kTelegramSendTimeout{30};

// The message text for `request` with its run and the fields of its intention, cut to the limit.
std::string telegram_message_text(const ApprovalRequest& request, const RequestView& view);

// The JSON body of the `sendMessage` call.
std::string send_message_body(std::int64_t chat_id, std::string_view text,
                              std::string_view approval_id);

// What the sender owns for its whole life.
struct TelegramSender {
  std::string name;
  std::string bot_token;
  std::int64_t chat_id = 0;
  std::string api_base;  // see TelegramSettings
  std::FILE* warnings = stderr;
  std::shared_ptr<events::EventBus> bus;
};

// The sender's loop: takes the requests whose `channel` is exactly `sender.name` off
// `subscription` and sends each, waiting for the answer before taking the next event. A failed
// or refused send publishes nothing and is not retried; it is named on `sender.warnings`
// (without the token) and the next request goes on. Returns once `stop` is requested (a send in
// progress is abandoned within a second) or the subscription ends.
void telegram_channel_listener(std::stop_token stop, events::Subscription& subscription,
                               const TelegramSender& sender);

}  // namespace velk::approval
