#pragma once
// Secrets a project hands its tools through `${env.NAME}` placeholders. The command that runs
// holds the value; every text that is recorded or shown holds the placeholder in its place,
// also when a tool prints the value back.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velk::util {

class SecretMask {
 public:
  // Masks `value` as `placeholder` (such as "${env.API_KEY}"). Empty values are ignored; a value
  // added twice keeps its first placeholder.
  void add(std::string value, std::string placeholder);

  // `text` with every occurrence of a secret replaced by its placeholder, the longest secret
  // first where two overlap, in one pass from left to right. A secret is also found in the form
  // a JSON string gives it (quotes, backslashes and control characters escaped).
  //
  // A secret shorter than kWholeWordBelow bytes (`api_key: k`) cannot be told apart from
  // ordinary text: replaced inside other words it would corrupt every record ("marked" shown as
  // "mar${llm.api_key}ed"). Such a secret is replaced only where it stands as a word of its own,
  // with no letter, digit, '_' or non-ASCII byte right before or after it
  // (SecretMask.ShortSecretsAreMaskedOnlyAsWholeWords).
  std::string apply(std::string_view text) const;

  static constexpr std::size_t kWholeWordBelow = 8;

  bool empty() const noexcept { return secrets_.empty(); }

 private:
  struct Secret {
    std::string text;
    std::string placeholder;
    bool whole_word = false;  // found only as a word of its own
  };
  std::vector<Secret> secrets_;  // longest text first
};

}  // namespace velk::util
