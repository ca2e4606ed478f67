#pragma once

#include <memory>
#include <string>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::forward {
class CreateForwardAgentUseCase;
class GetForwardAgentUseCase;
class ListForwardAgentsUseCase;
class UpdateForwardAgentUseCase;
class DeleteForwardAgentUseCase;
class SetForwardAgentStatusUseCase;
class RegenerateForwardAgentTokenUseCase;
class GetForwardAgentTokenUseCase;
class GetAgentStatusUseCase;
class GetRuleOverallStatusUseCase;
class GenerateInstallScriptUseCase;
class ListUserForwardAgentsUseCase;
}  // namespace tavok::application::forward

namespace tavok::interfaces::http::handlers {

// The agent public id of the path parameter "id": 400 "forward agent ID is
// required" or "invalid forward agent ID format, expected fa_xxxxx"; the
// whole id otherwise.
std::string ParseAgentShortID(const Context& c);

// The administrator's /forward-agents routes, and the state of one rule on
// its agents (GET /forward-rules/:id/status); and the agents a signed-in
// user may name in rules.
class ForwardAgentHandler {
 public:
  struct UseCases {
    std::shared_ptr<application::forward::CreateForwardAgentUseCase> Create;
    std::shared_ptr<application::forward::GetForwardAgentUseCase> Get;
    std::shared_ptr<application::forward::ListForwardAgentsUseCase> List;
    std::shared_ptr<application::forward::UpdateForwardAgentUseCase> Update;
    std::shared_ptr<application::forward::DeleteForwardAgentUseCase> Delete;
    std::shared_ptr<application::forward::SetForwardAgentStatusUseCase> Enable;
    std::shared_ptr<application::forward::SetForwardAgentStatusUseCase> Disable;
    std::shared_ptr<application::forward::RegenerateForwardAgentTokenUseCase> RegenerateToken;
    std::shared_ptr<application::forward::GetForwardAgentTokenUseCase> GetToken;
    std::shared_ptr<application::forward::GetAgentStatusUseCase> Status;
    std::shared_ptr<application::forward::GetRuleOverallStatusUseCase> RuleStatus;
    std::shared_ptr<application::forward::GenerateInstallScriptUseCase> InstallScript;
    std::shared_ptr<application::forward::ListUserForwardAgentsUseCase> UserAgents;
  };

  // server_url: the base URL install commands name when a request gives none.
  ForwardAgentHandler(UseCases use_cases, std::string server_url, shared::logger::LoggerPtr log);

  void CreateAgent(Context& c) const;           // POST /forward-agents: 201
  void ListAgents(Context& c) const;            // GET /forward-agents
  void GetAgent(Context& c) const;              // GET /forward-agents/:id
  void UpdateAgent(Context& c) const;           // PUT /forward-agents/:id
  void DeleteAgent(Context& c) const;           // DELETE /forward-agents/:id: 204
  void EnableAgent(Context& c) const;           // POST /forward-agents/:id/enable
  void DisableAgent(Context& c) const;          // POST /forward-agents/:id/disable
  void UpdateStatus(Context& c) const;          // PATCH /forward-agents/:id/status
  void RegenerateToken(Context& c) const;       // POST /forward-agents/:id/regenerate-token
  void GetToken(Context& c) const;              // GET /forward-agents/:id/token
  void GetAgentStatus(Context& c) const;        // GET /forward-agents/:id/status
  void GetInstallScript(Context& c) const;      // GET /forward-agents/:id/install-script
  void GetRuleOverallStatus(Context& c) const;  // GET /forward-rules/:id/status
  void ListUserAgents(Context& c) const;        // GET /user/forward-agents: the caller's usable agents

 private:
  void SetStatus(Context& c, bool enable) const;

  UseCases uc_;
  std::string server_url_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
