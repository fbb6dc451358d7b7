// Fuzz target for the transport's line reader and frame parser: a byte stream cut into chunks
// (the first byte picks the chunk size) must give the same lines as the stream in one piece,
// every line parses or is refused without harm, and a parsed frame's result reads back as a
// generic value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/rpc_transport.hpp"
#include "jsonio/json_convert.hpp"
#include "util/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Outcome {
  std::vector<std::string> lines;
  bool ok = true;
};

Outcome split(std::string_view bytes, std::size_t chunk) {
  Outcome out;
  velk::mcp::LineSplitter splitter([&](std::string_view line) { out.lines.emplace_back(line); },
                                   256);
  for (std::size_t pos = 0; pos < bytes.size() && out.ok; pos += chunk)
    out.ok = splitter.feed(bytes.substr(pos, chunk));
  if (out.ok) out.ok = splitter.finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = split(bytes, bytes.size() + 1);
  const Outcome pieces = split(bytes, chunk);
  check(whole.ok == pieces.ok);
  if (whole.ok) check(whole.lines == pieces.lines);

  for (const auto& line : pieces.lines) {
    check(line.size() <= 256 && velk::util::is_valid_utf8(line));
    auto frame = velk::mcp::parse_inbound_frame(velk::util::trim_white_space(line));
    if (!frame || !frame->result) continue;
    velk::jsonio::JsonReader reader(*frame->result);
    check(velk::jsonio::read_json_value(reader).has_value());
  }
  return 0;
}
