#pragma once
// Building URLs from pieces that come from outside (a model's tool arguments).

#include <string>
#include <string_view>

namespace velk::net {

// `text` with every byte but the unreserved ones (ASCII letters, digits, "-", ".", "_", "~")
// written as "%XX" (upper-case hex), so it stays one value wherever it lands in a URL: a path
// segment, a query parameter's name or value, a fragment. A space becomes "%20", never "+".
std::string percent_encode(std::string_view text);

}  // namespace velk::net
