#pragma once

#include <map>
#include <string>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/context/context.hpp"

namespace tavok::testing {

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
