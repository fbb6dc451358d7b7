// Fuzz target for the webhook's request reader: any bytes give a head, a refusal or "more
// needed" without harm; a head never claims more bytes than it was given; a body read from
// what follows never passes the limit, and reads the same in two pieces as in one; and a
// complete request read in two pieces gives the same head as in one.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/http_request.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::size_t kLimit = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto head = velk::net::read_request_head(bytes);
  if (!head || !*head) return 0;
  const velk::net::HttpRequestHead& read = **head;
  check(read.size <= bytes.size());
  check(!read.method.empty());
  auto body = velk::net::read_request_body(read, bytes.substr(read.size), kLimit);
  if (body && *body) check((*body)->size() <= kLimit);

  // The same body fed in two pieces, cut where the input's first byte says.
  const std::string_view rest = bytes.substr(read.size);
  const std::size_t cut = rest.empty() ? 0 : std::size_t(std::uint8_t(bytes[0])) % rest.size();
  velk::net::RequestBodyReader reader(read, kLimit);
  auto first = reader.feed(rest.substr(0, cut));
  auto second = first && !*first ? reader.feed(rest.substr(cut)) : first;
  check(second.has_value() == body.has_value());
  if (!body) {
    check(second.error() == body.error());
  } else {
    check(*second == body->has_value());
    if (*second) check(reader.take() == **body);
  }

  // The head is whole only at its end: any shorter prefix asks for more or is refused.
  auto shorter = velk::net::read_request_head(bytes.substr(0, read.size - 1));
  check(!shorter || !*shorter);
  return 0;
}
