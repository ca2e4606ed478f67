/*
 * Reads the rule ids recorded for a subscription and takes ids out of that record; nothing here
 * adds to it. Recorded and Forget reach the same set through Key and send one command each, so an
 * id that appears between the two calls stays unless the caller names it.
 */
#include "internal/infrastructure/cache/redis_suspended_rule_ledger.hpp"

#include <charconv>

#include "internal/infrastructure/cache/redis_client.hpp"

namespace tavok::infrastructure::cache {

std::string RedisSuspendedRuleLedger::Key(std::uint64_t subscription_id) {
  return "tavok:subscription:" + std::to_string(subscription_id) + ":disabled_rules";
}

// Redis answers SMEMBERS on an absent set with an empty array, so a subscription without a record
// gives an empty vector. The ids come in no particular order.
std::vector<std::uint64_t> RedisSuspendedRuleLedger::Recorded(const shared::Context& ctx,
                                                              std::uint64_t subscription_id) {
  std::vector<std::uint64_t> out;
  for (const auto& member : client_->Do(ctx, {"SMEMBERS", Key(subscription_id)}).AsArray()) {
    const std::string& text = member.AsString();
    std::uint64_t id = 0;
    // A member that is no rule id is nobody's rule: left out.
    if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        ec == std::errc() && end == text.data() + text.size()) {
      out.push_back(id);
    }
  }
  return out;
}

void RedisSuspendedRuleLedger::Forget(const shared::Context& ctx, std::uint64_t subscription_id,
                                      const std::vector<std::uint64_t>& rule_ids) {
  // SREM without a member is an error in Redis, so an empty list ends here.
  if (rule_ids.empty()) return;
  // An emptied set is gone with its last member.
  Command command{"SREM", Key(subscription_id)};
  for (std::uint64_t id : rule_ids) command.push_back(std::to_string(id));
  client_->Do(ctx, command);
}

}  // namespace tavok::infrastructure::cache
