/*
 * Parses an HTTP/1.x request head out of a buffer and decodes the body that follows it, either in
 * one call or piece by piece. read_request_head finds the blank line, splits the request line,
 * checks each field and picks the body framing from Content-Length and Transfer-Encoding.
 * RequestBodyReader takes that head and steps through size line, chunk data, the CRLF after the
 * data and the trailer. Between feed calls it keeps only the partial line and the decoded body.
 * read_request_body runs one reader over the bytes after the head, and every refusal comes back as
 * an HTTP status code.
 */
#include "net/http_request.hpp"

#include "util/ascii.hpp"

#include <algorithm>
#include <charconv>

namespace velk::net {

namespace {

// The count is checked before each field is added, so 128 fields pass and the 129th is refused
// with 431.
constexpr std::size_t kMaxHeaderFields = 128;

using util::ascii::hex_value;
using util::ascii::iequal;

using util::ascii::is_token;

// Strips only spaces and tabs, so a value of blanks alone becomes empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// %XX sequences decoded; a '%' that does not start one stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%41" becomes 'A' and i skips both digits; "%4" at the end, or "%G1", copies the '%' and
    // goes on with the next character.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = util::ascii::hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += char(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::expected<std::optional<HttpRequestHead>, std::uint16_t> read_request_head(
    std::string_view buffer) {
  const std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // With no blank line yet, a buffer already over the limit can never give an acceptable head,
    // so 431; a shorter one gets nullopt to ask for more bytes.
    if (buffer.size() > kMaxRequestHead) return std::unexpected(std::uint16_t{431});
    return std::optional<HttpRequestHead>{};
  }
  // The count includes the four terminator bytes: end = 65533 gives 65537, over 65536.
  if (end + 4 > kMaxRequestHead) return std::unexpected(std::uint16_t{431});
  const std::uint16_t bad = 400;

  HttpRequestHead head;
  head.size = end + 4;
  // Keeping the last field's CRLF means every line ends in one, so next_line always finds it, and
  // text is empty right after the last field.
  std::string_view text = buffer.substr(0, end + 2);  // every line ends in CRLF
  auto next_line = [&]() -> std::string_view {
    std::size_t at = text.find("\r\n");
    std::string_view line = text.substr(0, at);
    text.remove_prefix(at + 2);
    return line;
  };

  std::string_view line = next_line();
  std::size_t first = line.find(' ');
  std::size_t last = line.rfind(' ');
  // Exactly the first and last spaces frame the target: "GET / HTTP/1.1" gives first = 3 and last
  // = 5. A line with a single space is refused.
  if (first == std::string_view::npos || first == last) return std::unexpected(bad);
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, last - first - 1);
  std::string_view version = line.substr(last + 1);
  if (!util::ascii::is_token(method) || target.empty() ||
      target.find(' ') != std::string_view::npos)
    return std::unexpected(bad);
  // Only the shape is checked here: "HTTP/2.0" passes and gets 505 below, while "HTTP/2" gets 400.
  if (!version.starts_with("HTTP/") || version.size() != 8 || version[6] != '.')
    return std::unexpected(bad);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::unexpected(std::uint16_t{505});
  if (target.front() != '/') return std::unexpected(bad);
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return std::unexpected(bad);
  head.method = std::string(method);
  // The query is cut off before decoding, so an encoded "%3F" stays in the path as a literal '?'.
  head.path = percent_decode(target.substr(0, target.find('?')));

  std::optional<std::uint64_t> length;
  bool chunked = false;
  bool encoded = false;
  while (!text.empty()) {
    line = next_line();
    if (head.headers.size() >= kMaxHeaderFields) return std::unexpected(std::uint16_t{431});
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(bad);
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (!util::ascii::is_token(name)) return std::unexpected(bad);  // also refuses folded lines
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return std::unexpected(bad);
    if (util::ascii::iequal(name, "Content-Length")) {
      auto parsed = util::ascii::parse_decimal(value);
      // Repeating Content-Length with the same value is accepted; any differing value is 400.
      if (!parsed || (length && *length != *parsed)) return std::unexpected(bad);
      length = parsed;
    } else if (iequal(name, "Transfer-Encoding")) {
      encoded = true;
      // Only the last coding in the list counts: "gzip, chunked" is chunked, while "chunked, gzip"
      // is not and is refused after the loop. A later Transfer-Encoding field overwrites an
      // earlier one.
      std::size_t comma = value.rfind(',');
      std::string_view coding =
          trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
      chunked = iequal(coding, "chunked");
    } else if (iequal(name, "Expect")) {
      head.expect_continue = iequal(value, "100-continue");
    }
    head.headers.emplace_back(std::string(name), std::string(value));
  }
  // A body framed two ways, or by a coding that does not end it, cannot be read safely.
  if (encoded && (length || !chunked)) return std::unexpected(bad);
  // With neither framing, framing stays None and content_length stays 0.
  if (chunked) {
    head.framing = HttpRequestHead::Framing::Chunked;
  } else if (length) {
    head.framing = HttpRequestHead::Framing::Length;
    head.content_length = *length;
  }
  return std::optional<HttpRequestHead>(std::move(head));
}

// step_ starts as Done, so a head with no framing reads as an empty, complete body.
RequestBodyReader::RequestBodyReader(const HttpRequestHead& head, std::size_t max_body)
    : max_body_(max_body) {
  using Framing = HttpRequestHead::Framing;
  if (head.framing == Framing::Length) {
    step_ = Step::Length;
    remaining_ = head.content_length;
    // An over-limit Content-Length is refused before any byte is read.
    if (remaining_ > max_body_) {
      step_ = Step::Refused;
      refusal_ = 413;
    } else if (remaining_ == 0) {
      step_ = Step::Done;
    }
  } else if (head.framing == Framing::Chunked) {
    step_ = Step::SizeLine;
  }
}

// Frees both buffers; every later feed returns the same status through the Refused case.
std::expected<bool, std::uint16_t> RequestBodyReader::refuse(std::uint16_t status) {
  step_ = Step::Refused;
  refusal_ = status;
  line_ = std::string();
  body_ = std::string();
  return std::unexpected(status);
}

bool RequestBodyReader::take_line(std::string_view bytes, std::size_t& used) {
  // A CR that ended the previous piece may pair with an LF that starts this one.
  if (!line_.empty() && line_.back() == '\r' && !bytes.empty() && bytes.front() == '\n') {
    line_ += '\n';
    used = 1;
    return true;
  }
  std::size_t at = bytes.find("\r\n");
  if (at == std::string_view::npos) {
    line_.append(bytes);
    used = bytes.size();
    return false;
  }
  line_.append(bytes.substr(0, at + 2));
  used = at + 2;
  return true;
}

std::expected<bool, std::uint16_t> RequestBodyReader::feed(std::string_view bytes) {
  while (true) {
    switch (step_) {
      case Step::Done:
        return true;
      case Step::Refused:
        return std::unexpected(refusal_);
      case Step::Length: {
        // Bytes past the declared length are left unread, and this case returns without going
        // round the loop.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        body_.append(bytes.substr(0, n));
        remaining_ -= n;
        if (remaining_ == 0) step_ = Step::Done;
        return step_ == Step::Done;
      }
      case Step::SizeLine:
      case Step::Trailer: {
        if (bytes.empty()) return false;
        std::size_t used = 0;
        const bool whole = take_line(bytes, used);
        bytes.remove_prefix(used);
        framing_ += used;
        // The line's own limit first, so where the bytes were cut does not change the answer.
        if (step_ == Step::SizeLine && line_.size() > kMaxChunkLine + 2) return refuse(400);
        if (framing_ > kMaxBodyFraming) return refuse(413);
        if (!whole) return false;
        // Drops the trailing CRLF, which take_line guarantees is present.
        std::string_view line = std::string_view(line_).substr(0, line_.size() - 2);
        if (step_ == Step::Trailer) {
          // Trailer fields are dropped; the empty line ends the body.
          const bool end = line.empty();
          line_.clear();
          if (end) step_ = Step::Done;
          continue;
        }
        // Chunk extensions after ';' are ignored: "1a;name=x" gives "1a", which is 26.
        std::string_view size_text = trim(line.substr(0, line.find(';')));
        std::uint64_t size = 0;
        auto [ptr, ec] =
            std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        // The whole text must be hex. "0x1a" stops at 'x' and is refused, and a size too large for
        // 64 bits fails with out-of-range.
        if (size_text.empty() || ec != std::errc() || ptr != size_text.data() + size_text.size())
          return refuse(400);
        line_.clear();
        // A zero-size chunk ends the data; trailer lines follow until an empty line.
        if (size == 0) {
          step_ = Step::Trailer;
          continue;
        }
        // Testing size on its own first keeps the sum from wrapping around.
        if (size > max_body_ || body_.size() + size > max_body_) return refuse(413);
        remaining_ = size;
        step_ = Step::Data;
        continue;
      }
      case Step::Data: {
        if (bytes.empty()) return false;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        body_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        remaining_ -= n;
        if (remaining_ == 0) step_ = Step::DataEnd;
        continue;
      }
      case Step::DataEnd: {
        // The CRLF after a chunk's data, possibly split between two pieces.
        while (!bytes.empty() && line_.size() < 2) {
          line_ += bytes.front();
          bytes.remove_prefix(1);
          ++framing_;
        }
        if (line_.size() < 2) {
          // A lone "\r", or nothing yet, waits for more bytes; any other first byte is refused.
          if (line_ == "\r" || line_.empty()) return false;
          return refuse(400);
        }
        if (line_ != "\r\n") return refuse(400);
        line_.clear();
        if (framing_ > kMaxBodyFraming) return refuse(413);
        step_ = Step::SizeLine;
        continue;
      }
    }
  }
}

std::expected<std::optional<std::string>, std::uint16_t> read_request_body(
    const HttpRequestHead& head, std::string_view rest, std::size_t max_body) {
  RequestBodyReader reader(head, max_body);
  // A single feed call: on nullopt the caller calls again with a longer rest, which is decoded
  // from its start.
  auto whole = reader.feed(rest);
  if (!whole) return std::unexpected(whole.error());
  if (!*whole) return std::optional<std::string>{};
  return std::optional<std::string>(reader.take());
}

}  // namespace velk::net
