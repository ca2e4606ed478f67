#pragma once

#include <cstdint>

namespace tavok::shared::utils {

// 0 for a negative value, else the value.
std::uint64_t SafeInt64ToUint64(std::int64_t value);

// The largest int64 for a value above it, else the value.
std::int64_t SafeUint64ToInt64(std::uint64_t value);

// value × factor in double precision, truncated toward zero and held to the
// int64 range (a product of 2^63 or more gives the largest int64); NaN
// gives 0. Traffic figures scaled by a multiplier go through here.
std::int64_t MultiplyToInt64(std::int64_t value, double factor);

// a + b, held to the int64 range instead of overflowing.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b);
// a + b, held at the largest uint64 instead of wrapping.
std::uint64_t SaturatingAddUnsigned(std::uint64_t a, std::uint64_t b);

}  // namespace tavok::shared::utils
