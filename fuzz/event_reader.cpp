// Reads arbitrary bytes as an event and as a kind. Whatever reads must write a text that reads
// back to the same record and writes the same text again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "events/event.hpp"

namespace {

[[noreturn]] void broken(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto event = velk::events::Event::deserialize(text)) {
    const std::string written = event->to_json();
    auto again = velk::events::Event::deserialize(written);
    if (!again) broken("written event does not read back", written + " -> " + again.error());
    if (!(*again == *event)) broken("event changed through a round trip", written);
    if (again->to_json() != written) broken("event text changed through a round trip", written);
  }
  if (auto kind = velk::events::EventKind::deserialize(text)) {
    const std::string written = kind->to_json();
    auto again = velk::events::EventKind::deserialize(written);
    if (!again) broken("written kind does not read back", written + " -> " + again.error());
    if (!(*again == *kind)) broken("kind changed through a round trip", written);
  }
  return 0;
}
