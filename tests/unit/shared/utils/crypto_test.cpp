/*
 * Checks the digest, encoding, random and integer-clamping helpers. Digests and Base64 are
 * compared with published vectors, and the encoders are also run back through their decoders.
 * Random output has no fixed answer, so its length, alphabet and range are tested instead.
 */
#include "internal/shared/utils/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/random.hpp"
#include "internal/shared/utils/safe_int.hpp"

namespace tavok::shared::utils {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  EXPECT_EQ(HMACSHA256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HMACSHA256("Jefe", "what do ya want for nothing?")),
            HMACSHA256Hex("Jefe", "what do ya want for nothing?"));
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // literal at once.
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
}

TEST(Crypto, ConstantTimeEquals) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", ""));
  // The strings differ only after a NUL byte, so a comparison that stopped there, as C string
  // functions do, would call them equal.
  EXPECT_FALSE(ConstantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Crypto, Base64RoundTripsAndPadding) {
  // RFC 4648 test vectors.
  struct Case {
    const char* bytes;
    const char* std_padded;
  };
  // The lengths 0 to 6 go through each padding case twice: one byte left over gives "==", two give
  // "=", and a full group of three gives none.
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.std_padded);
    EXPECT_EQ(Base64Decode(c.std_padded), c.bytes) << c.std_padded;
    std::string unpadded = c.std_padded;
    // For the empty string find_last_not_of returns npos, and adding 1 wraps it to 0, so erase(0)
    // is still valid.
    unpadded.erase(unpadded.find_last_not_of('=') + 1);
    EXPECT_EQ(Base64URLEncode(c.bytes, false), unpadded);
    EXPECT_EQ(Base64URLEncode(c.bytes, true), c.std_padded);
    EXPECT_EQ(Base64URLDecode(unpadded), c.bytes) << unpadded;
    // The URL decoder takes both forms, padded and unpadded; the standard decoder insists on
    // padding.
    EXPECT_EQ(Base64URLDecode(c.std_padded), c.bytes) << c.std_padded;
  }
  // The two alphabets differ in the last two characters.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Encode(bytes), "+/+/");
  EXPECT_EQ(Base64URLEncode(bytes, false), "-_-_");
  EXPECT_EQ(Base64URLDecode("-_-_"), bytes);
}

TEST(Crypto, Base64RefusesMalformedInput) {
  // Covers missing, short and excess padding, padding in the middle, data after padding, a line
  // break and the other alphabet.
  const char* bad_std[] = {"Zg", "Zg=", "Zg===", "Z===", "Zm9v-_", "Zm9v\n", "Zg==Zg==", "Zm=v", "-_-_", "Z"};
  for (const char* text : bad_std) EXPECT_THROW(Base64Decode(text), errors::Error) << text;
  // Missing padding is fine here, but partial padding such as "Zg=" is not. "Zm9vY" leaves a
  // single character over, whose six bits cannot make a byte.
  const char* bad_url[] = {"Z", "Zg=", "Zg===", "+/+/", "Zm9vY", "Zm=v", "Zg==Zg"};
  for (const char* text : bad_url) EXPECT_THROW(Base64URLDecode(text), errors::Error) << text;
}

TEST(Random, LengthsAndRange) {
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  const std::string hex = RandomHex(32);
  // Each byte becomes two hex digits.
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  EXPECT_NE(RandomHex(16), RandomHex(16));

  // No value lies below 0, so a bound of 0 is an error, while a bound of 1 leaves 0 as the sole
  // answer.
  EXPECT_THROW(RandomUniform(0), errors::Error);
  EXPECT_EQ(RandomUniform(1), 0u);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto v = RandomUniform(5);
    ASSERT_LT(v, 5u);
    seen.insert(v);
  }
  // With 2000 draws from five values, the chance that one never appears is negligible, so a miss
  // means that the range is not fully covered.
  EXPECT_EQ(seen.size(), 5u);
  // An upper bound just above half the range rejects almost half the draws;
  // every value must still be in range.
  const std::uint64_t big = (std::numeric_limits<std::uint64_t>::max() / 2) + 2;
  for (int i = 0; i < 200; ++i) ASSERT_LT(RandomUniform(big), big);
}

TEST(SafeInt, ClampsAtTheEdges) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(SafeInt64ToUint64(-1), 0u);
  EXPECT_EQ(SafeInt64ToUint64(std::numeric_limits<std::int64_t>::min()), 0u);
  EXPECT_EQ(SafeInt64ToUint64(0), 0u);
  EXPECT_EQ(SafeInt64ToUint64(kMax), static_cast<std::uint64_t>(kMax));
  EXPECT_EQ(SafeUint64ToInt64(static_cast<std::uint64_t>(kMax)), kMax);
  // The cast comes before the addition because kMax + 1 would overflow as a signed value; as
  // unsigned it is 2^63, the first value to be clamped.
  EXPECT_EQ(SafeUint64ToInt64(static_cast<std::uint64_t>(kMax) + 1), kMax);
  EXPECT_EQ(SafeUint64ToInt64(std::numeric_limits<std::uint64_t>::max()), kMax);
  EXPECT_EQ(SafeUint64ToInt64(42), 42);
}

}  // namespace
}  // namespace tavok::shared::utils
