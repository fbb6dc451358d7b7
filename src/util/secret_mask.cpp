#include "util/secret_mask.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace velk::util {

namespace {

// The value as it stands between the quotes of a JSON string.
std::string json_form(const std::string& value) {
  const std::string quoted =
      nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

void SecretMask::add(std::string value, std::string placeholder) {
  if (value.empty()) return;
  const auto known = [&](const std::string& text) {
    return std::any_of(secrets_.begin(), secrets_.end(),
                       [&](const Secret& s) { return s.text == text; });
  };
  std::string escaped = json_form(value);
  if (!known(value)) secrets_.push_back({value, placeholder});
  if (escaped != value && !known(escaped)) secrets_.push_back({std::move(escaped), placeholder});
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const Secret& a, const Secret& b) { return a.text.size() > b.text.size(); });
}

std::string SecretMask::apply(std::string_view text) const {
  if (secrets_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Secret* found = nullptr;
    for (const Secret& secret : secrets_) {
      if (text.compare(pos, secret.text.size(), secret.text) == 0) {
        found = &secret;
        break;
      }
    }
    if (found != nullptr) {
      out += found->placeholder;
      pos += found->text.size();
    } else {
      out.push_back(text[pos]);
      ++pos;
    }
  }
  return out;
}

}  // namespace velk::util
