#pragma once
// Reading one HTTP/1.1 request from the bytes a connection has delivered so far: the head
// (request line and header fields) and then the body, framed by Content-Length or chunked
// transfer coding. Both readers are pure functions over a buffer, called again as more bytes
// arrive; they read only the buffer they are given and make no call that could block. A
// connection that reads its body piece by piece uses RequestBodyReader instead, which looks at
// each byte once (RequestBodyReaderTest.AnyCutOfTheBytesReadsAsTheWhole). Content types play no
// part: a body is read whole, up to the caller's limit.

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
// What the framing of a chunked body may add to its decoded bytes: chunk-size lines with their
// extensions, the line ends after each chunk, and the trailer fields. So a body reader holds
// no more than the body limit and this
// (RequestBodyReaderTest.FramingIsBoundedWhateverTheDecodedSize).
inline constexpr std::size_t kMaxBodyFraming = 64 * 1024;
// The longest chunk-size line (extensions included).
inline constexpr std::size_t kMaxChunkLine = 1024;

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

// Reads the body that follows a head as its bytes arrive, each byte looked at once: only the
// decoded body and the line being read are held. Refusals: 413 (longer than `max_body` bytes
// once decoded, or framing over kMaxBodyFraming bytes, trailers counted), 400 (a malformed
// chunk, or a chunk-size line over kMaxChunkLine bytes). Trailer fields are read and dropped.
class RequestBodyReader {
 public:
  RequestBodyReader(const HttpRequestHead& head, std::size_t max_body);

  // Takes the next bytes: true once the body is whole (bytes past its end are not read), false
  // while more are needed, or the status to refuse it with. After a refusal or the end, takes
  // nothing more and gives the same answer.
  std::expected<bool, std::uint16_t> feed(std::string_view bytes);
  // The decoded body, once whole.
  std::string take() { return std::move(body_); }

 private:
  enum class Step { Length, SizeLine, Data, DataEnd, Trailer, Done, Refused };
  std::expected<bool, std::uint16_t> refuse(std::uint16_t status);
  // Appends to `line_` up to and including the first CRLF in `bytes`; true when the line is
  // whole. Returns the bytes it took through `used`.
  bool take_line(std::string_view bytes, std::size_t& used);

  Step step_ = Step::Done;
  std::size_t max_body_ = 0;
  std::uint64_t remaining_ = 0;  // of the Content-Length body, or of the current chunk
  std::uint64_t framing_ = 0;    // chunked framing bytes read so far
  std::uint16_t refusal_ = 0;
  std::string line_;
  std::string body_;
};

// The body that follows `head` in `rest` (the bytes after the head), read as RequestBodyReader
// reads it in one piece: nullopt while incomplete, or the status to refuse it with.
std::expected<std::optional<std::string>, std::uint16_t> read_request_body(
    const HttpRequestHead& head, std::string_view rest, std::size_t max_body);

}  // namespace velk::net
