#pragma once
// Secrets a project hands its tools through `${env.NAME}` placeholders. The command that runs
// holds the value; every text that is recorded or shown holds the placeholder in its place,
// also when a tool prints the value back.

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
  std::string apply(std::string_view text) const;

  bool empty() const noexcept { return secrets_.empty(); }

 private:
  struct Secret {
    std::string text;
    std::string placeholder;
  };
  std::vector<Secret> secrets_;  // longest text first
};

}  // namespace velk::util
