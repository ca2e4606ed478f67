#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/application/common/services/agent_token_checks.hpp"

namespace tavok::infrastructure::cache {

class RedisClient;

// The memory of validated agent tokens that every server process shares.
// Layout (kind "node" or "forward_agent", hash the token's SHA-256 in hex;
// the token itself is never written):
//   "agent_token:<kind>:<hash>"          the agent, {"id","sid","name"}, for
//                                        the max age from the check that wrote it
//   "agent_token_index:<kind>:<id>"      the set of the agent's hashes held,
//                                        as long as its newest entry
//   "agent_token_revoked:<kind>:<id>"    when the agent was last revoked, in
//                                        microseconds of Redis's clock, for the
//                                        max age
// A write and a revocation are each one server-side script, both on Redis's
// clock: a write carries the time its check began (CheckMark, read before
// the database was asked) and is refused when the agent was revoked since,
// so a check that read the database before a revocation never writes after
// it; checks of other agents are not held up.
class RedisValidatedTokenStore final : public application::common::ValidatedTokenStore {
 public:
  explicit RedisValidatedTokenStore(std::shared_ptr<RedisClient> client,
                                    std::chrono::seconds max_age = application::common::kValidatedTokenMaxAge);

  std::string CheckMark(const shared::Context& ctx) override;
  bool Remember(const shared::Context& ctx, std::string_view kind, const std::string& hash,
                const application::common::RememberedAgent& agent, const std::string& mark) override;
  std::optional<application::common::RememberedAgent> Recall(const shared::Context& ctx, std::string_view kind,
                                                             const std::string& hash) override;
  void ForgetToken(const shared::Context& ctx, std::string_view kind, const std::string& hash) override;
  void ForgetAgent(const shared::Context& ctx, std::string_view kind, std::uint64_t agent_id) override;

 private:
  std::shared_ptr<RedisClient> client_;
  std::chrono::seconds max_age_;
};

}  // namespace tavok::infrastructure::cache
