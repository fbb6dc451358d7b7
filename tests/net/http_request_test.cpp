#include "net/http_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

}  // namespace
}  // namespace velk::net
