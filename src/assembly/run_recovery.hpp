#pragma once
// What a service finds open in its store when it starts: the requests for its pipeline that
// were accepted (recorded) but have no completion, because an earlier server died with them
// queued or running, or could not record their end. A request that never started is run now;
// one whose run had begun is closed as failed (running it again could repeat what it already
// did outside). Requests a run records for itself (`velk run`, the Python API) are never
// touched: the process that wrote them runs them.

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
  // The correlation id of every request and completion on record, those above included.
  std::vector<util::Uuid> recorded;
};

// Reads the requests and completions of the whole store (through its kind index) and the
// streams of the open requests. A request counts as started when its stream holds an event of
// its correlation id other than the input's own (the request and the message it came with). A
// request without a correlation id is matched, on its stream, with a completion whose id names
// no request, earliest first, as `velk runs` matches them. Only requests that
// accept_pipeline_request takes for `target` are considered; the same id requested twice is
// one request. Error: "failed to read open runs: <store error>".
std::expected<OpenRuns, std::string> find_open_runs(events::EventStore& store,
                                                    const std::optional<std::string>& target);

}  // namespace velk::assembly
