/*
 * Converts, scales and adds 64-bit integers so that a result too large or too small lands on the
 * nearest bound instead of wrapping. The functions stand alone and keep no state.
 */
#include "internal/shared/utils/safe_int.hpp"

#include <cmath>
#include <limits>

namespace tavok::shared::utils {

std::uint64_t SafeInt64ToUint64(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

std::int64_t SafeUint64ToInt64(std::uint64_t value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  return value > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value);
}

std::int64_t MultiplyToInt64(std::int64_t value, double factor) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // 2^63 is the first double beyond the int64 range; converting it (or
  // anything larger) is undefined, so compare before the cast.
  constexpr double kLimit = 9223372036854775808.0;
  const double product = static_cast<double>(value) * factor;
  // NaN, as from 0 times infinity, fails both comparisons below and would reach the cast, so it is
  // caught first.
  if (std::isnan(product)) return 0;
  if (product >= kLimit) return kMax;
  // Strictly below, because -2^63 is itself an int64 and converts exactly.
  if (product < -kLimit) return kMin;
  return static_cast<std::int64_t>(product);
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // A signed sum overflows only when both operands have the same sign, so the sign of b alone
    // gives the direction.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

std::uint64_t SaturatingAddUnsigned(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace tavok::shared::utils
