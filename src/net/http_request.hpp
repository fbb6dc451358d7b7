#pragma once
// Reading one HTTP/1.1 request from the bytes a connection has delivered so far: the head
// (request line and header fields) and then the body, framed by Content-Length or chunked
// transfer coding. Both readers are pure functions over a buffer, called again as more bytes
// arrive; they never block and never read past what they are given. Content types play no
// part: every body is read whole, up to the caller's limit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::net {

// The longest head accepted (request line and fields together).
inline constexpr std::size_t kMaxRequestHead = 64 * 1024;

struct HttpRequestHead {
  enum class Framing { None, Length, Chunked };

  std::string method;
  std::string path;  // percent-decoded, without the query
  // In arrival order, names as the client wrote them, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  Framing framing = Framing::None;
  std::uint64_t content_length = 0;  // Length only
  bool expect_continue = false;      // "Expect: 100-continue"
  std::size_t size = 0;              // bytes of the head, its closing empty line included
};

// The head at the start of `buffer`: nullopt while it is incomplete, or the status to refuse the
// request with: 400 (malformed; conflicting or unusable framing; a target that is not a path),
// 431 (no end of the head within kMaxRequestHead bytes), 505 (a version other than 1.0 or 1.1).
std::expected<std::optional<HttpRequestHead>, std::uint16_t> read_request_head(
    std::string_view buffer);

// The body that follows `head` in `rest` (the bytes after the head): nullopt while incomplete,
// or the status to refuse it with: 413 (longer than `max_body` bytes once decoded), 400 (a
// malformed chunk). Trailer fields of a chunked body are read and dropped.
std::expected<std::optional<std::string>, std::uint16_t> read_request_body(
    const HttpRequestHead& head, std::string_view rest, std::size_t max_body);

}  // namespace velk::net
