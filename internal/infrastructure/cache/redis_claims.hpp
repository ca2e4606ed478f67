#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "internal/shared/utils/instant.hpp"

namespace tavok::shared {
class Context;
}

namespace tavok::infrastructure::cache {

class RedisClient;

// Claims that every server process sees: a key held until an instant of the
// business clock, taken in one step (a server-side script), so that of
// several requests racing for it, in one process or many, exactly one gets
// it. For waits ("one reset mail a minute per address"), de-duplication and
// short locks. The key also expires in Redis at its end, so nothing is left
// behind; whether it is still held is judged by the business clock.
class RedisClaims {
 public:
  explicit RedisClaims(std::shared_ptr<RedisClient> client);

  // Takes `key` until now + hold unless someone holds it past now; true
  // when it was taken by this call. Throws the client's error ("failed to
  // execute redis command: ...") when Redis cannot be reached.
  bool Claim(const shared::Context& ctx, std::string_view key, shared::Instant now, std::chrono::milliseconds hold);

  // Gives the key back before its end.
  void Release(const shared::Context& ctx, std::string_view key);

 private:
  std::shared_ptr<RedisClient> client_;
};

}  // namespace tavok::infrastructure::cache
