#pragma once
// The receiving side of the Telegram channel: a press on a button arrives as a webhook update
// (a POST with a JSON body) and becomes the decision on the request it answers.
//
// Replies, all with an empty body unless noted, in the order they are decided:
// - 415 "Expected request with `Content-Type: application/json`" when the Content-Type does not
//   name JSON, and 400 "Failed to parse the request body as JSON: {}" for a body that is not
//   JSON (both plain text, both before the secret is looked at);
// - 401 when a secret is configured and the header "x-telegram-bot-api-secret-token" does not
//   carry exactly it (compared in constant time; a value with a byte outside visible ASCII and
//   tab counts as empty);
// - 200, publishing nothing, for an update that is not a recognisable press: no non-empty
//   "callback_query" object, no text "data", no ":" in it, or an action other than exactly
//   "approve" or "deny" after the first ":";
// - 403 for a press that did not come from the configured chat (the update's
//   callback_query.message.chat.id): anyone who can press in another chat must not decide;
// - 404 when the approval id names no request of this channel in the log;
// - 500 when the log cannot be read or the decision cannot be published;
// - 200, publishing nothing, when the log already holds a decision on that request (a second
//   press, or a decision made elsewhere): one decision per approval;
// - 200, publishing nothing, when no step of this process waits for that request any more (its
//   wait ended without a decision, or it was raised by an earlier run or another process): the
//   bus refuses the decision before it is written
//   (TelegramCallback.APressOnARequestNoStepWaitsForRecordsNothing);
// - 200 once the decision is published: `decided_by` "telegram:<user name>", or "telegram"
//   for a presser without one, no reason, by the decision contract of approval_channel.hpp.
// Presses on one callback server are handled one at a time, so two presses at once still make
// one decision.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "events/bus.hpp"
#include "net/http_server.hpp"
#include "util/mutex.hpp"

namespace velk::approval {

// Shared, read-only, by every request one callback server handles.
struct TelegramCallbackState {
  std::string name;  // the channel's name
  // Not empty: start refuses an empty one
  // (TelegramChannelStart.RefusesBadEntriesAndLeavesNothingRunning).
  std::optional<std::string> secret_token;
  std::int64_t chat_id = 0;
  std::shared_ptr<events::EventBus> bus;  // the log is read through its store
  // Held from the search to the publication of a decision.
  std::shared_ptr<util::Mutex> deciding = std::make_shared<util::Mutex>();
};

// The log is searched 1024 events at a time, from its beginning, until the request is found.
inline constexpr std::uint64_t kCallbackSearchBatch = 1024;

// Handles one request that reached the callback route; safe on any number of threads at once.
// Blocks on the store and the bus.
net::HttpServerResponse telegram_callback_handler(const TelegramCallbackState& state,
                                                  const net::HttpServerRequest& request);

}  // namespace velk::approval
