#pragma once
// The whole of what a request asks a human to approve. A request's description is a short
// reason that may hold only the start of a long command; a human must never approve a tail they
// cannot see. A requester therefore links its request to the `IntentionEmitted` event of the
// call (the request's causation id names it, and both lie on the stream the request's
// `stream_id` field names), and channels show that intention's fields in full.

#include <string>
#include <string_view>
#include <vector>

#include "approval/approval_channel.hpp"
#include "events/store/event_store.hpp"

namespace velk::approval {

// One field of an intention as it is shown: its name and its value as text (texts as they are,
// numbers and flags in their JSON form).
struct SubjectField {
  std::string name;
  std::string value;
  bool operator==(const SubjectField&) const = default;
};

// The fields of the intention `request` was raised for, in their declared order, absent ones
// left out; empty when the request names no intention, the store cannot be read or the event
// is not there. Intention text that does not parse is shown whole as the one field "intention".
// Blocks on the store; reads the one stream.
std::vector<SubjectField> approval_subject(events::EventStore& store,
                                           const ApprovalRequest& request);

// The fields of an intention's JSON text ({"type":..,"data":{..}}), as above; none for empty
// text.
std::vector<SubjectField> intention_fields(std::string_view intention_data);

// `text` as one line a terminal shows literally: control characters (line feeds included), C1
// controls and the invisible characters that reorder or hide text appear as escapes (\n, \t,
// \x1b, \u{202e}); bytes that are not UTF-8 appear as \xNN. Everything else is unchanged.
std::string escape_for_terminal(std::string_view text);

}  // namespace velk::approval
