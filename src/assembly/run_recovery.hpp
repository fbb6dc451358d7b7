#pragma once
// What a service finds open in its store when it starts: the requests for its pipeline that
// were accepted (recorded) but have no completion, because an earlier server died with them
// queued or running, stopped before they started, or could not record their end. A request
// that never started is run now; one whose run had begun is closed as failed (running it again
// could repeat what it already did outside). Requests a run records for itself (`velk run`, the
// Python API) are never touched: the process that wrote them runs them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assembly/event_router.hpp"
#include "events/store/event_store.hpp"
#include "util/uuid.hpp"

namespace velk::assembly {

// The error a run cut off by the end of an earlier server is closed with.
inline constexpr std::string_view kCutOffError =
    "the service ended while the run was in progress; it is not run again";

struct OpenRuns {
  std::vector<RouterRequest> to_run;   // never started, in the order they were recorded
  std::vector<RouterRequest> cut_off;  // started and never completed, in the same order
};

// Asks the store for the requests without a completion (EventStore::find_open: completions are
// read as ids only) and reads the streams of those alone, so the cost follows the open work
// rather than the history. A request is known by its correlation id, or by its own id when it
// has none (the router runs it under that id). It counts as started when its stream holds a
// later event under its key other than the input's own (the request and its message). Requests
// without a correlation id written before they were known by their own id were run under an
// id drawn for them: on their stream, a completion or an event under an id that names no
// request closes them or marks them started, earliest first. Only requests that
// accept_pipeline_request takes for `target` are considered; the same key requested twice is
// one request. Error: "failed to read open runs: <store error>".
std::expected<OpenRuns, std::string> find_open_runs(events::EventStore& store,
                                                    const std::optional<std::string>& target);

}  // namespace velk::assembly
