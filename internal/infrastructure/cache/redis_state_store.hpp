#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/application/user/usecases/oauth_ports.hpp"

namespace tavok::infrastructure::cache {

class RedisClient;

using StateInfo = application::user::StateInfo;

// The OAuth state store in Redis: each started sign-in's code verifier as a
// JSON StateInfo under "oauth:state:" + state, for 10 minutes. Reading takes
// the value and deletes it in one command (GETDEL, Redis 6.2 or later), so
// of two callbacks racing with one state exactly one gets it.
class RedisStateStore : public application::user::StateStore {
 public:
  static constexpr const char* kKeyPrefix = "oauth:state:";
  static constexpr std::chrono::seconds kTTL = std::chrono::minutes(10);

  explicit RedisStateStore(std::shared_ptr<RedisClient> client);

  // Throws "state cannot be empty", "code_verifier cannot be empty",
  // "failed to marshal state info: ...", "failed to store state in redis:
  // ...".
  void Set(const shared::Context& ctx, const std::string& state, const std::string& code_verifier) override;

  // Throws "state cannot be empty", "state not found or expired", "failed to
  // retrieve state from redis: ...", "failed to unmarshal state info: ...".
  StateInfo VerifyAndGet(const shared::Context& ctx, const std::string& state) override;

 private:
  std::shared_ptr<RedisClient> client_;
};

}  // namespace tavok::infrastructure::cache
