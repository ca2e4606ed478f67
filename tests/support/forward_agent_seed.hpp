#pragma once

// A forward agent for tests of `tavok server` processes, stored in their
// database with rules of its own. Include only from test programs that
// define TAVOK_BINARY (server_processes.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/forward/agent_token_generator.hpp"
#include "internal/infrastructure/repository/forward_agent_repository.hpp"
#include "internal/infrastructure/repository/forward_rule_repository.hpp"
#include "internal/infrastructure/token/agent_token_service.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/id/id.hpp"
#include "tests/support/forward_fixtures.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/server_processes.hpp"

namespace tavok::testing {

struct SeededForwardAgent {
  std::string token;               // its API token, signed as the servers sign them
  std::vector<std::string> rules;  // public ids
  std::vector<std::uint64_t> rule_ids;
};

// An agent named "<name><port>" with `rules` enabled direct rules, on listen
// ports from `port` on (left past them), each charged to `subscription`
// when one is given.
inline SeededForwardAgent SeedForwardAgent(const std::shared_ptr<shared::db::Database>& db, const std::string& name,
                                           std::uint16_t& port, int rules,
                                           std::optional<std::uint64_t> subscription = std::nullopt) {
  infrastructure::repository::ForwardAgentRepositoryImpl agents(db, QuietLogger());
  infrastructure::repository::ForwardRuleRepositoryImpl stored_rules(db, QuietLogger());
  const auto ctx = shared::Context::Background();
  auto agent = domain::forward::NewForwardAgent(
      name + std::to_string(port), "f.example", "", "", shared::id::NewForwardAgentID,
      domain::forward::IssueWith(infrastructure::token::NewAgentTokenService(kServerForwardKey)));
  agents.Create(ctx, agent);
  SeededForwardAgent out{agent.GetAPIToken(), {}, {}};
  for (int i = 0; i < rules; ++i) {
    auto p = forward_fixtures::DirectParams();
    p.AgentID = agent.ID();
    p.Name = "r" + std::to_string(port);
    p.ListenPort = port++;
    p.SubscriptionID = subscription;
    auto r = domain::forward::NewForwardRule(p, shared::id::NewForwardRuleID);
    r.Enable();
    stored_rules.Create(ctx, r);
    out.rules.push_back(r.SID());
    out.rule_ids.push_back(r.ID());
  }
  return out;
}

}  // namespace tavok::testing
