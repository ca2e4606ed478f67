#pragma once

#include <cstdint>

namespace tavok::shared::utils {

// 0 for a negative value, else the value.
std::uint64_t SafeInt64ToUint64(std::int64_t value);

// The largest int64 for a value above it, else the value.
std::int64_t SafeUint64ToInt64(std::uint64_t value);

// a + b, held at the int64 limits instead of overflowing.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b);

}  // namespace tavok::shared::utils
