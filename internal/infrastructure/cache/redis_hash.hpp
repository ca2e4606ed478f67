#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/infrastructure/cache/redis_client.hpp"

namespace tavok::infrastructure::cache {

// A hash as HGETALL returns it; empty for a missing key.
using Hash = std::map<std::string, std::string, std::less<>>;

// The field/value pairs of an HGETALL reply; throws RedisError for an error
// reply.
Hash ToHash(const Reply& reply);

// A counter field read as a signed 64-bit decimal integer; a field that is
// missing or not such a number counts as 0.
std::int64_t CounterField(const Hash& hash, std::string_view field);

// Signed and unsigned decimal integers, the whole text and nothing else
// (an optional leading "+" for the signed form); nothing on anything else.
std::optional<std::int64_t> ParseInt64(std::string_view text);
std::optional<std::uint64_t> ParseUint64(std::string_view text);

}  // namespace tavok::infrastructure::cache
