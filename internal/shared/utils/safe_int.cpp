#include "internal/shared/utils/safe_int.hpp"

#include <limits>

namespace tavok::shared::utils {

std::uint64_t SafeInt64ToUint64(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

std::int64_t SafeUint64ToInt64(std::uint64_t value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  return value > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value);
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace tavok::shared::utils
