#pragma once
// Reading one stream for the observer.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "events/store/event_store.hpp"

namespace velk::cli::observe {

// Every event of the stream, in sequence order. Error: "failed to read stream {}: {}" with the
// stream id and the store's error text.
std::expected<std::vector<events::Event>, std::string> read_stream_events(
    events::EventStore& store, std::string_view stream_id);

}  // namespace velk::cli::observe
