#include "util/url_mask.hpp"

namespace velk::util {

std::string mask_url_password(std::string_view url) {
  // The authority starts after "scheme://" (or at the start when there is no scheme) and ends at
  // the first '/', '?' or '#'; its user information is everything before its last '@'.
  std::size_t start = 0;
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos)
    start = scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string masked(url.substr(0, start + colon + 1));
  masked += "***";
  masked += url.substr(start + at);
  return masked;
}

}  // namespace velk::util
