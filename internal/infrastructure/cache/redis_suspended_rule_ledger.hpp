#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/application/nodesync/ports.hpp"

namespace tavok::infrastructure::cache {

class RedisClient;

// The forward rules a subscription's deactivation switched off as server
// processes of an earlier version recorded them: one Redis set per
// subscription ("tavok:subscription:<id>:disabled_rules", rule ids, no
// expiry: a suspension may last months), written by those processes only.
// This version reads it and takes out what an activation used (SREM).
class RedisSuspendedRuleLedger final : public application::nodesync::SuspendedRuleLedger {
 public:
  explicit RedisSuspendedRuleLedger(std::shared_ptr<RedisClient> client) : client_(std::move(client)) {}

  static std::string Key(std::uint64_t subscription_id);

  std::vector<std::uint64_t> Recorded(const shared::Context& ctx, std::uint64_t subscription_id) override;
  void Forget(const shared::Context& ctx, std::uint64_t subscription_id,
              const std::vector<std::uint64_t>& rule_ids) override;

 private:
  std::shared_ptr<RedisClient> client_;
};

}  // namespace tavok::infrastructure::cache
