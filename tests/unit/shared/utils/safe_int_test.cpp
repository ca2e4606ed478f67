/*
 * Checks 64-bit arithmetic that stops at the ends of the range instead of overflowing. Products
 * with a double factor drop their fraction toward zero, and a NaN product gives 0.
 */
#include "internal/shared/utils/safe_int.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tavok::shared::utils {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

TEST(MultiplyToInt64, TruncatesAndSaturates) {
  struct Case {
    std::int64_t value;
    double factor;
    std::int64_t want;
  };
  // kMax has no exact double and becomes 2^63, one past the range, so even a factor of 1.0 has to
  // saturate. For the fractions, -999 x 0.5 is -499.5 and gives -499, not -500.
  const std::vector<Case> cases{
      {1000, 0.5, 500},
      {999, 0.5, 499},
      {-999, 0.5, -499},
      {1000, 1.0 / 3.0, 333},
      {kMax, 1.0, kMax},                   // rounds to exactly 2^63
      {std::int64_t{1} << 62, 2.0, kMax},  // exactly 2^63
      {kMax, 1000000.0, kMax},
      {-(std::int64_t{1} << 62), 2.0, kMin},  // exactly -2^63 still fits
      {kMin, 2.0, kMin},
      {5, std::nan(""), 0},
      {5, 0.0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MultiplyToInt64(c.value, c.factor), c.want) << c.value << " x " << c.factor;
  }
}

TEST(SaturatingAdd, HoldsToTheRange) {
  EXPECT_EQ(SaturatingAdd(kMax, 1), kMax);
  EXPECT_EQ(SaturatingAdd(kMin, -1), kMin);
  // Operands of opposite sign cannot overflow, so the two extremes add up exactly to -1.
  EXPECT_EQ(SaturatingAdd(kMax, kMin), -1);
  EXPECT_EQ(SaturatingAdd(2, 3), 5);
}

}  // namespace
}  // namespace tavok::shared::utils
