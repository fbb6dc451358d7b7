#include "util/secret_mask.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace velk::util {
namespace {

TEST(SecretMask, ShowsEachSecretAsItsPlaceholder) {
  SecretMask mask;
  mask.add("s3cr3t-value", "${env.SEC}");
  mask.add("s3cr3t-value-longer", "${env.LONG}");
  mask.add("quo\"te\\d", "${env.QUOTED}");
  mask.add("", "${env.EMPTY}");
  mask.add("s3cr3t-value", "${env.AGAIN}");
  const std::pair<std::string, std::string> cases[] = {
      {"echo hi --key=s3cr3t-value", "echo hi --key=${env.SEC}"},
      {"s3cr3t-values3cr3t-value!", "${env.SEC}${env.SEC}!"},
      {"the longer one: s3cr3t-value-longer", "the longer one: ${env.LONG}"},
      {"raw quo\"te\\d", "raw ${env.QUOTED}"},
      {R"({"command":"echo quo\"te\\d"})", R"({"command":"echo ${env.QUOTED}"})"},
      {"nothing secret", "nothing secret"},
      {"", ""},
      {"s3cr3t-valu", "s3cr3t-valu"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(mask.apply(text), shown) << text;
  EXPECT_FALSE(mask.empty());
  EXPECT_TRUE(SecretMask().empty());
  EXPECT_EQ(SecretMask().apply("s3cr3t-value"), "s3cr3t-value");
}

}  // namespace
}  // namespace velk::util
