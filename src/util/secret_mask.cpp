#include "util/secret_mask.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace velk::util {

namespace {

// The value as it stands between the quotes of a JSON string.
std::string json_form(const std::string& value) {
  const std::string quoted =
      nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// A byte that continues a word: an ASCII letter, digit or '_', or any byte of a character beyond
// ASCII (so an occurrence is never cut out of a longer word in another script).
bool word_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || std::isalnum(byte) != 0 || byte == '_';
}

}  // namespace

void SecretMask::add(std::string value, std::string placeholder) {
  if (value.empty()) return;
  const auto known = [&](const std::string& text) {
    return std::any_of(secrets_.begin(), secrets_.end(),
                       [&](const Secret& s) { return s.text == text; });
  };
  std::string escaped = json_form(value);
  // Judged on the value itself: its JSON form only adds escapes.
  const bool whole_word = value.size() < kWholeWordBelow;
  if (!known(value)) secrets_.push_back({value, placeholder, whole_word});
  if (escaped != value && !known(escaped))
    secrets_.push_back({std::move(escaped), placeholder, whole_word});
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
      if (text.compare(pos, secret.text.size(), secret.text) != 0) continue;
      if (secret.whole_word) {
        const std::size_t end = pos + secret.text.size();
        if ((pos > 0 && word_byte(text[pos - 1])) || (end < text.size() && word_byte(text[end])))
          continue;
      }
      found = &secret;
      break;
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
