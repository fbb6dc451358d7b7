/*
 * These tests check SHA-256, HMAC-SHA-256, hex and base64 helpers against fixed expected outputs.
 * They also check that streaming input through Sha256 matches the one-shot sha256_hex, and that
 * malformed hex or base64 comes back as std::nullopt instead of partial output.
 */
#include "util/crypto.hpp"

#include <gtest/gtest.h>

namespace velk::util {
namespace {

TEST(Crypto, Sha256KnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Splitting the input across updates, an empty one included, must give the same digest as
  // hashing it whole.
  Sha256 incremental;
  incremental.update("a");
  incremental.update("");
  incremental.update("bc");
  EXPECT_EQ(hex_encode(incremental.finish()), sha256_hex("abc"));
}

TEST(Crypto, HmacSha256KnownAnswers) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key and an empty message still yield a full-length MAC.
  EXPECT_EQ(hex_encode(hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  // Inputs of different lengths compare unequal even when one is a prefix of the other.
  EXPECT_FALSE(constant_time_equal("secret", "secret2"));
}

TEST(Crypto, HexRoundTrip) {
  EXPECT_EQ(hex_encode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(hex_decode("00FF10"), std::string("\x00\xff\x10", 3));
  // Odd-length input and non-hex characters are refused. Decoding accepts upper-case digits, while
  // encoding emits lower case.
  EXPECT_EQ(hex_decode("0"), std::nullopt);
  EXPECT_EQ(hex_decode("0g"), std::nullopt);
}

TEST(Crypto, Base64) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), std::string(c.plain));
  }
  EXPECT_EQ(base64_encode(std::string("\xfb\xff", 2)), "+/8=");
  // Each string is refused: wrong or missing padding, too much padding, non-zero leftover bits, a
  // trailing newline, a character outside the standard alphabet, and padding at the start.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v\n", "Zm-v", "=Zm9"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace velk::util
