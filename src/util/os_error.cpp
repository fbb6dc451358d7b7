/*
 * Turns error numbers into OsError values, and into message text that ends with the number.
 */
#include "util/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace velk::util {

OsError OsError::from_errno(int code) {
  return OsError{.code = code, .message = std::strerror(code)};
}

std::string os_error_text(int error_number) {
  char buf[256] = {};
  // The returned pointer is used because it may point into buf or at a static text.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, error_number);
}

}  // namespace velk::util
