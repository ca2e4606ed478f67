#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/application/nodesync/ports.hpp"

namespace tavok::infrastructure::cache {

class RedisClient;

// The forward rules a subscription's deactivation switched off, one Redis
// set per subscription ("tavok:subscription:<id>:disabled_rules", rule ids,
// no expiry: a suspension may last months). Lives beside the rules because
// the rule table has no column for it; a lost set only means that an
// activation switches no rule back on, never that it switches on one that
// was meant to stay off.
class RedisSuspendedRuleLedger final : public application::nodesync::SuspendedRuleLedger {
 public:
  explicit RedisSuspendedRuleLedger(std::shared_ptr<RedisClient> client) : client_(std::move(client)) {}

  static std::string Key(std::uint64_t subscription_id);

  void Record(const shared::Context& ctx, std::uint64_t subscription_id,
              const std::vector<std::uint64_t>& rule_ids) override;
  std::vector<std::uint64_t> Recorded(const shared::Context& ctx, std::uint64_t subscription_id) override;
  void Clear(const shared::Context& ctx, std::uint64_t subscription_id) override;

 private:
  std::shared_ptr<RedisClient> client_;
};

}  // namespace tavok::infrastructure::cache
