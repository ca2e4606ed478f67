#pragma once

#include <chrono>
#include <map>
#include <string>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::testing {

// The instant of the traffic cache tests and the business-zone hour it falls
// in: 2024-05-01 23:30 UTC is 2024-05-02 07:30 in the business zone.
inline const shared::Instant kTrafficNow =
    std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{23} + std::chrono::minutes{30};
inline const std::string kTrafficHour = "2024050207";

// A hash as it stands in Redis; empty when the key is absent.
inline std::map<std::string, std::string> RedisHash(infrastructure::cache::RedisClient& client,
                                                    const std::string& key) {
  std::map<std::string, std::string> out;
  const auto r = client.Do(shared::Context::Background(), {"HGETALL", key});
  const auto& items = r.AsArray();
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) out.emplace(items[i].AsString(), items[i + 1].AsString());
  return out;
}

}  // namespace tavok::testing
