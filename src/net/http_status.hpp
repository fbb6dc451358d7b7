// HTTP status codes and their reason phrases, as the client side words a failed reply.

#pragma once

#include <cstdint>
#include <string_view>

namespace velk::net {

// The registered reason phrase of `status`, or "<unknown status code>".
std::string_view http_reason_phrase(std::uint16_t status);

}  // namespace velk::net
