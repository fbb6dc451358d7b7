/*
 * Reads every event of one stream from the store and turns a store failure into text that names
 * the stream.
 */
#include "cli/observe/data.hpp"

#include <fmt/format.h>

namespace velk::cli::observe {

std::expected<std::vector<events::Event>, std::string> read_stream_events(
    events::EventStore& store, std::string_view stream_id) {
  auto events = store.read_stream(stream_id, 1);
  if (!events) {
    return std::unexpected(
        fmt::format("failed to read stream {}: {}", stream_id, events.error().to_string()));
  }
  // The event vector is moved out of the result, not copied.
  return std::move(*events);
}

}  // namespace velk::cli::observe
