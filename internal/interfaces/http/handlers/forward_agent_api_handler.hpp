#pragma once

#include <memory>

#include "internal/interfaces/http/handlers/agent_pulls.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

namespace tavok::domain::forward {
class Repository;
class AgentRepository;
class AgentTokenGenerator;
}  // namespace tavok::domain::forward
namespace tavok::application::forward {
class GetEnabledRulesForAgentUseCase;
class RefreshRuleForAgentUseCase;
class ReportAgentStatusUseCase;
class ReportRuleSyncStatusUseCase;
class AgentStatusQuerier;
}  // namespace tavok::application::forward
namespace tavok::application::intake {
class ForwardTrafficIntake;
}

namespace tavok::interfaces::http::handlers {

// The forward agents' REST side (/forward-agent-api, behind the agent token
// check): rule pull and refresh, status, rule and traffic reports, and the
// two tunnel routes (exit endpoint, handshake check).
//
// Each request waits on the stores within its budget (what the token
// check left of it, see application::common::AgentBudget), so that a
// stalled database never holds an agent past about 2 s, and no route says
// "not found" because the store did not answer: the rule pull answers what
// this process last gave the agent (AgentAnswerMemory), the tunnel routes
// what this process last found in the store for the same question, and
// otherwise 503 "service unavailable"; a status report is stored and
// answered, its database steps left to a later report; a traffic report
// whose rules neither the store nor memory can tell about, and a rule
// state report, answer 503.
class ForwardAgentAPIHandler {
 public:
  struct Deps {
    std::shared_ptr<application::forward::GetEnabledRulesForAgentUseCase> GetRules;
    std::shared_ptr<application::forward::RefreshRuleForAgentUseCase> RefreshRule;
    std::shared_ptr<application::forward::ReportAgentStatusUseCase> ReportStatus;
    std::shared_ptr<application::forward::ReportRuleSyncStatusUseCase> ReportRuleSync;
    std::shared_ptr<domain::forward::Repository> Rules;
    std::shared_ptr<domain::forward::AgentRepository> Agents;
    std::shared_ptr<application::forward::AgentStatusQuerier> Statuses;
    std::shared_ptr<const domain::forward::AgentTokenGenerator> Tokens;
    // Where traffic reports go: the forward agents' one traffic intake.
    std::shared_ptr<application::intake::ForwardTrafficIntake> Traffic;
    AgentAnswering Answering;
    // The process's record limit: a status report's failure is written
    // once a minute with a count (every report fails alike while Redis
    // does not answer). Required.
    std::shared_ptr<shared::logger::RecordLimit> Records;
  };

  ForwardAgentAPIHandler(Deps deps, shared::logger::LoggerPtr logger);

  void GetEnabledRules(Context& c) const;        // GET /rules
  void RefreshRule(Context& c) const;            // GET /rules/:rule_id
  void ReportTraffic(Context& c) const;          // POST /traffic
  void ReportStatus(Context& c) const;           // POST /status
  void ReportRuleSyncStatus(Context& c) const;   // POST /rule-sync-status
  void GetExitEndpoint(Context& c) const;        // GET /exit-endpoint/:agent_id
  void VerifyTunnelHandshake(Context& c) const;  // POST /verify-tunnel-handshake

 private:
  Deps d_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
