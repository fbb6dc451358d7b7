#include "net/http_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "net/socket_address.hpp"

namespace velk::net {
namespace {

HttpRequestHead chunked_head() {
  auto head = read_request_head("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_TRUE(head && *head);
  return **head;
}

// Feeds `wire` to a fresh reader `step` bytes at a time; the body, "more" or the refusal.
std::string read_in_pieces(const HttpRequestHead& head, std::string_view wire, std::size_t step,
                           std::size_t max_body = 4096) {
  RequestBodyReader reader(head, max_body);
  for (std::size_t at = 0; at < wire.size(); at += step) {
    auto whole = reader.feed(wire.substr(at, step));
    if (!whole) return "refused " + std::to_string(whole.error());
    if (*whole) return "body " + reader.take();
  }
  return "more";
}

TEST(RequestBodyReaderTest, AnyCutOfTheBytesReadsAsTheWhole) {
  struct Case {
    std::string_view wire;
    std::string_view expected;
  };
  const Case cases[] = {
      {"3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: 1\r\n\r\n", "body abcde"},
      {"A\r\n0123456789\r\n0\r\n\r\n", "body 0123456789"},
      {"3\r\nabc\r\n0\r\n", "more"},
      {"3\r\nabcX\r\n", "refused 400"},
      {"zz\r\n", "refused 400"},
      {"1001\r\n", "refused 413"},  // over the 4096-byte limit once decoded
  };
  const HttpRequestHead head = chunked_head();
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t(1), std::size_t(2), std::size_t(5), c.wire.size()})
      EXPECT_EQ(read_in_pieces(head, c.wire, step), c.expected) << c.wire << " by " << step;
    auto once = read_request_body(head, c.wire, 4096);
    std::string got =
        !once ? "refused " + std::to_string(once.error()) : (*once ? "body " + **once : "more");
    EXPECT_EQ(got, c.expected) << c.wire;
  }
}

TEST(RequestBodyReaderTest, FramingIsBoundedWhateverTheDecodedSize) {
  const HttpRequestHead head = chunked_head();
  // One-byte chunks with long extensions: few decoded bytes, endless framing.
  std::string extensions;
  while (extensions.size() < 2 * kMaxBodyFraming)
    extensions += "1;" + std::string(1000, 'x') + "\r\n{\r\n";
  // A body that ends at once, then trailer fields that never end.
  std::string trailers = "0\r\n";
  while (trailers.size() < 2 * kMaxBodyFraming)
    trailers += "X-T: " + std::string(1000, 'y') + "\r\n";
  for (const std::string* wire : {&extensions, &trailers}) {
    RequestBodyReader reader(head, 2 * 1024 * 1024);
    std::size_t fed = 0;
    std::expected<bool, std::uint16_t> whole = false;
    while (fed < wire->size() && whole && !*whole) {
      whole = reader.feed(std::string_view(*wire).substr(fed, 1500));
      fed += 1500;
    }
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), 413);
    EXPECT_LE(fed, kMaxBodyFraming + 1500);
  }
  // A chunk-size line longer than its own limit is malformed, even within the framing bound.
  EXPECT_EQ(read_in_pieces(head, "1;" + std::string(kMaxChunkLine + 10, 'x'), 100), "refused 400");
}

// Content-Length and an address's port are both plain decimal digits, read by one parser: no sign,
// no inner space, a bounded count of digits.
TEST(DecimalFieldsTest, ContentLengthAndPortTakeDigitsAlone) {
  struct Length {
    std::string_view value;
    std::optional<std::uint64_t> length;  // nullopt: refused with 400
  };
  const Length lengths[] = {
      {"5", 5},
      {"007", 7},
      {"  12\t", 12},  // the field's own white space is not part of it
      {"9999999999999999999", 9999999999999999999ull},
      {"10000000000000000000", std::nullopt},  // 20 digits
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : lengths) {
    SCOPED_TRACE(c.value);
    auto head = read_request_head("POST / HTTP/1.1\r\nContent-Length: " + std::string(c.value) +
                                  "\r\n\r\n");
    if (!c.length) {
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error(), 400);
      continue;
    }
    ASSERT_TRUE(head && *head);
    EXPECT_EQ((*head)->framing, HttpRequestHead::Framing::Length);
    EXPECT_EQ((*head)->content_length, *c.length);
  }

  struct Address {
    std::string_view text;
    std::string_view parsed;  // empty: refused
  };
  const Address addresses[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"127.0.0.1:08080", "127.0.0.1:8080"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"[::1]:0", "[::1]:0"},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:000080", ""},  // six digits
      {"127.0.0.1:", ""},
      {"127.0.0.1:+80", ""},
      {"127.0.0.1: 80", ""},
      {"[::1]:8o", ""},
  };
  for (const auto& c : addresses) {
    SCOPED_TRACE(c.text);
    auto address = parse_address(c.text);
    if (c.parsed.empty()) {
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error(), kBadAddress);
      continue;
    }
    ASSERT_TRUE(address) << address.error();
    EXPECT_EQ(address->text, c.parsed);
  }
}

}  // namespace
}  // namespace velk::net
