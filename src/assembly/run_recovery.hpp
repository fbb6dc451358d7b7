#pragma once
// What a service finds open in its store when it starts: the requests for its pipeline that
// were accepted (recorded) but have no completion, because an earlier server died with them
// queued or running, stopped before they started, or could not record their end. A request
// that never started is run now; one whose run had begun is closed as failed (running it again
// could repeat what it already did outside). Requests a run records for itself (`velk run`, the
// Python API) are left alone: the process that wrote them runs them
// (RunRecoveryTest.EachLeftOverRequestIsRunClosedOrLeftAlone).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assembly/event_router.hpp"
#include "connectors/cursor_store.hpp"
#include "events/store/event_store.hpp"
#include "util/uuid.hpp"

namespace velk::assembly {

// The error a run cut off by the end of an earlier server is closed with.
inline constexpr std::string_view kCutOffError =
    "the service ended while the run was in progress; it is not run again";

struct OpenRuns {
  std::vector<RouterRequest> to_run;   // never started, in the order they were recorded
  std::vector<RouterRequest> cut_off;  // started and never completed, in the same order
  // Every request for the target at or below this global id had a completion when the store
  // was read: one below the lowest request found open, or, with none open, the highest global
  // id before the read (a request appended during the read lies above it).
  std::uint64_t settled = 0;
};

// Asks the store for the requests without a completion (EventStore::find_open: completions are
// read as ids only) and reads the runs of those alone, so the cost follows the open work
// rather than the history. A request is known by its correlation id, or by its own id when it
// has none (the router runs it under that id). It counts as started when its stream holds a
// later event under its key other than the input's own (the request and its message); for a
// request with a correlation id only its run's rows are read (EventStore::read_stream_of_run),
// however many other runs its stream holds
// (RunRecoveryTest.ARequestWithAnIdIsJudgedFromItsOwnRun). Requests without a correlation id
// written before they were known by their own id were run under an id drawn for them: on their
// stream, read whole for them, a completion or an event under an id that names no request
// closes them or marks them started, earliest first. Only requests that
// accept_pipeline_request takes for `target` are considered; the same key requested twice is
// one request. Error: "failed to read open runs: <store error>".
// Only requests above the global id `after` are candidates (0: the whole store); their
// completions are looked up wherever they lie.
std::expected<OpenRuns, std::string> find_open_runs(events::EventStore& store,
                                                    const std::optional<std::string>& target,
                                                    std::uint64_t after = 0);

// The open mark of the service of one pipeline: a row of the connector cursor store holding a
// settled global id (OpenRuns::settled) and, beside it, the global id and the event id of the
// store's last row when the mark was kept, so that a start reads only the requests above the
// settled id. The last row ties the mark to what the store held: only a store that holds that
// event at that global id holds every completion the mark counted on. A store replaced, restored
// from an older backup, rewritten or cut short since does not, and its mark is not used: the
// whole store is read (RunRecoveryTest.AMarkSkipsClosedHistoryOnlyInTheStoreItWasTakenFrom,
// RunRecoveryTest.ARestoredBackupIsReadWholeAndItsRunsAreFound,
// RunRecoveryTest.TheMarkNeverPassesARequestStillOpen,
// test_serve_lifecycle.py::test_a_backup_restored_under_a_newer_mark_closes_the_run_it_held).
std::string open_mark_row(std::string_view pipeline);

// The global id above which the start may look for open requests: the mark's settled id, when
// the mark can be read and `store` holds the mark's last row; 0 (read the whole store)
// otherwise. Error: "failed to read open runs: <store error>" when the store cannot be read; a
// mark that cannot be read or parsed (one of an earlier form included) is no error, only no
// mark.
std::expected<std::uint64_t, std::string> open_mark_bound(connectors::CursorStore& cursors,
                                                          events::EventStore& store,
                                                          std::string_view pipeline);

// Keeps `settled` as the mark, with the store's last row as it is now (read after `settled` was
// found, so it lies at or above every completion that settled it). Nothing is kept for 0.
// Error: the store's or the cursor store's, as text.
std::expected<void, std::string> save_open_mark(connectors::CursorStore& cursors,
                                                events::EventStore& store,
                                                std::string_view pipeline, std::uint64_t settled);

}  // namespace velk::assembly
