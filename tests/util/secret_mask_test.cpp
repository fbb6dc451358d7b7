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

// A key of a byte or a few is found in ordinary words everywhere: it is masked where it stands as
// a word of its own, never inside another word, so recorded tool results keep their text. From
// kWholeWordBelow bytes on, a secret is masked wherever it occurs.
TEST(SecretMask, ShortSecretsAreMaskedOnlyAsWholeWords) {
  SecretMask mask;
  mask.add("k", "${llm.api_key}");
  mask.add("ab_1", "${env.SHORT}");
  mask.add("q\"", "${env.QUOTE}");
  mask.add("longer-1", "${env.EIGHT}");
  const std::pair<std::string, std::string> cases[] = {
      {"marked x", "marked x"},
      {"k", "${llm.api_key}"},
      {"--key=k k.", "--key=${llm.api_key} ${llm.api_key}."},
      {"kk k_ _k 1k k1", "kk k_ _k 1k k1"},
      {"\u00e9k k\u00e9 (k)", "\u00e9k k\u00e9 (${llm.api_key})"},
      {"ab_1 xab_1 ab_12 'ab_1'", "${env.SHORT} xab_1 ab_12 '${env.SHORT}'"},
      {"say q\" then", "say ${env.QUOTE} then"},
      {R"({"v":"q\""})", R"({"v":"${env.QUOTE}"})"},
      {R"({"v":"aq\""})", R"({"v":"aq\""})"},
      // Eight bytes: masked inside words too, as every longer secret is.
      {"xlonger-1y", "x${env.EIGHT}y"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(mask.apply(text), shown) << text;
}

}  // namespace
}  // namespace velk::util
