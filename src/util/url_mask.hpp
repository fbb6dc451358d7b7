// Hiding the password of a connection URL before the URL is shown in a message.
#pragma once

#include <string>
#include <string_view>

namespace velk::util {

// The URL with the part of its user information after the first ':' replaced by "***".
std::string mask_url_password(std::string_view url);

}  // namespace velk::util
