#pragma once

// The table form shared by the record and entry suites: (what, reader, YAML, expected). An
// expected text beginning with '{' is matched against the record's JSON dump (every member it
// names must be equal, recursively; members it leaves out are not checked); anything else is
// the exact error text.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velk::config::test {

using Json = nlohmann::ordered_json;

struct Case {
  const char* what;
  std::function<std::string(std::string_view)> read;
  std::string yaml;
  std::string expected;
};

// Whether `actual` holds every member of `expected` (recursively for objects).
inline bool holds(const Json& actual, const Json& expected) {
  if (!expected.is_object()) return actual == expected;
  if (!actual.is_object()) return false;
  for (const auto& [k, v] : expected.items())
    if (!actual.contains(k) || !holds(actual[k], v)) return false;
  return true;
}

inline void check_cases(std::span<const Case> cases) {
  for (const auto& c : cases) {
    std::string got = c.read(c.yaml);
    if (!c.expected.empty() && c.expected[0] == '{') {
      ASSERT_FALSE(got.empty() || got[0] != '{') << c.what << ": " << got;
      EXPECT_TRUE(holds(Json::parse(got), Json::parse(c.expected)))
          << c.what << "\n  got:      " << got << "\n  expected: " << c.expected;
    } else {
      EXPECT_EQ(got, c.expected) << c.what;
    }
  }
}

}  // namespace velk::config::test
