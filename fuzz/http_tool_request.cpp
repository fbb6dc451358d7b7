// Fuzz target for the request of a declarative HTTP tool, built from any arguments text: a value
// put into the URL stays one value (only unreserved bytes and "%XX" land in it, and decoding
// gives the value back), the template's own text is kept around it, and a header value holding
// CR or LF is refused while any value without one is sent as it is.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/declarative_tool.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes what percent_encode wrote; traps on anything it could not have written.
std::string decode_one_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      check(i + 2 < text.size());
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      check(high >= 0 && low >= 0);
      out += static_cast<char>(high * 16 + low);
      i += 2;
      continue;
    }
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    check(unreserved);
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto arguments = velk::tools::ToolArguments::parse(text);
  const auto values = velk::tools::args_text_map(arguments);

  velk::config::HttpImplementation http;
  http.url = "http://h/p?q=${args.a}&r=1#f";
  http.headers = {{"X-A", "pre ${args.a}"}};
  const auto request = velk::runtime::http_tool_request(http, arguments);

  const auto found = values.find("a");
  const bool line_break =
      found != values.end() && found->second.find_first_of("\r\n") != std::string::npos;
  check(request.has_value() != line_break);
  if (!request) return 0;

  constexpr std::string_view kBefore = "http://h/p?q=";
  constexpr std::string_view kAfter = "&r=1#f";
  const std::string_view url = request->url;
  if (found == values.end()) {
    check(url == "http://h/p?q=${args.a}&r=1#f");
    check(request->headers.at(0).value == "pre ${args.a}");
    return 0;
  }
  check(url.starts_with(kBefore) && url.ends_with(kAfter));
  const std::string_view value =
      url.substr(kBefore.size(), url.size() - kBefore.size() - kAfter.size());
  check(decode_one_value(value) == found->second);
  check(request->headers.at(0).value == "pre " + found->second);
  return 0;
}
