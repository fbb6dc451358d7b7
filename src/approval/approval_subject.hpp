#pragma once
// The whole of what a request asks a human to approve. A request's description is a short
// reason that may hold just the start of a long command, and a human should not approve a tail
// they do not see. A requester therefore links its request to the `IntentionEmitted` event of the
// call (the request's causation id names it, both carry the run's correlation id and both lie on
// the stream the request's `stream_id` field names), and channels show that intention's fields
// in full
// (ConsoleFixture.TheWholeCommandIsShownNotOnlyTheCutReason,
// TelegramSending.ShowsTheWholeCommandOfTheLinkedIntention).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approval/approval_channel.hpp"
#include "events/store/event_store.hpp"
#include "util/time.hpp"

namespace velk::approval {

// One field of an intention as it is shown: its name and its value as text (texts as they are,
// numbers and flags in their JSON form).
struct SubjectField {
  std::string name;
  std::string value;
  bool operator==(const SubjectField&) const = default;
};

// The fields of the intention `request` was raised for, in their declared order, absent ones
// left out (IntentionFields.NameEveryFieldOfTheIntentionInOrder); empty when the request names no
// intention, the store cannot be read or the event is not there. Intention text that does not parse
// is shown whole as the one field "intention". Blocks on the store; reads the one stream (the
// request's run's part of it, as request_view does).
std::vector<SubjectField> approval_subject(events::EventStore& store,
                                           const ApprovalRequest& request);

// The run a request belongs to, as a human is shown it, so the human can tell which run they
// answer: the run's pipeline, its stream and when the request was made
// (ConsoleFixture.APromptNamesThePipelineOfItsRun).
struct RequestRun {
  std::optional<std::string> pipeline;  // none when the stream names none
  std::string stream_id;
  util::Timestamp requested_at;
};

// What a channel shows of a request: the run and the intention's fields, from one read of the
// request's run on its stream (EventStore::read_stream_of_run; of the whole stream for a request
// without a correlation id). The pipeline is the run's first `PipelineRequested` (or, for a run
// that was routed to its stream, its `WorkflowStarted` "pipeline: <name>"), so of runs that
// share a stream each request names its own (ConsoleFixture.APromptNamesThePipelineOfItsRun).
// Blocks on the store.
struct RequestView {
  RequestRun run;
  std::vector<SubjectField> subject;
};
RequestView request_view(events::EventStore& store, const ApprovalRequest& request);

// "pipeline '<name>', stream <stream>, requested <YYYY-MM-DD HH:MM:SS> UTC" (the pipeline part
// left out when it is not known), each stored text escaped for a terminal
// (RunLine.NamesPipelineStreamAndTimeOfTheRequest).
std::string run_line(const RequestRun& run);

// The fields of an intention's JSON text ({"type":..,"data":{..}}), as above; none for empty
// text.
std::vector<SubjectField> intention_fields(std::string_view intention_data);

}  // namespace velk::approval
