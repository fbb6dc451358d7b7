// Fuzz target for the JSON reader: reading straight from the text, skipping, and capturing
// into a tree then reading the tree must agree, and what the writer writes must read back
// to the same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jsonio/json_convert.hpp"
#include "jsonio/json_reader.hpp"
#include "jsonio/json_writer.hpp"
#include "util/utf8.hpp"

namespace {

using velk::jsonio::JsonReader;
using velk::jsonio::JsonReaderOptions;
using velk::jsonio::JsonWriter;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Reads the whole text as one value and writes it compactly; false on a reading error.
bool direct(std::string_view text, JsonReaderOptions options, std::string& out) {
  JsonReader reader(text, options);
  JsonWriter writer(out);
  if (!velk::jsonio::copy_json_value(reader, writer)) return false;
  return reader.finish().has_value();
}

bool captured(std::string_view text, JsonReaderOptions options, std::string& out) {
  JsonReader reader(text, options);
  auto tree = reader.capture_value();
  if (!tree || !reader.finish()) return false;
  JsonReader replay(*tree);
  JsonWriter writer(out);
  check(velk::jsonio::copy_json_value(replay, writer).has_value());
  return true;
}

bool skipped(std::string_view text, JsonReaderOptions options) {
  JsonReader reader(text, options);
  return reader.skip_value() && reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool lossy : {false, true}) {
    JsonReaderOptions options{.lossy_utf8 = lossy};
    std::string a, b;
    bool ok = direct(text, options, a);
    check(captured(text, options, b) == ok);
    check(skipped(text, options) == ok);
    if (!ok) continue;
    check(a == b);
    check(velk::util::is_valid_utf8(a));
    // What was written reads back to the same text.
    std::string again;
    check(direct(a, {}, again));
    check(again == a);
  }
  return 0;
}
