#pragma once

#include <memory>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::forward {
class CreateForwardRuleUseCase;
class GetForwardRuleUseCase;
class UpdateForwardRuleUseCase;
class DeleteForwardRuleUseCase;
class ListForwardRulesUseCase;
class EnableForwardRuleUseCase;
class DisableForwardRuleUseCase;
class ResetForwardRuleTrafficUseCase;
class ReorderForwardRulesUseCase;
class BatchForwardRuleUseCase;
class RuleProber;
}  // namespace tavok::application::forward

namespace tavok::interfaces::http::handlers {

// The administrator's /forward-rules routes: system rules (and, on
// request, every user's rules in the list). Public ids travel whole; the
// handler checks their prefixes and leaves everything else to the use
// cases.
class ForwardRuleHandler {
 public:
  struct UseCases {
    std::shared_ptr<application::forward::CreateForwardRuleUseCase> Create;
    std::shared_ptr<application::forward::GetForwardRuleUseCase> Get;
    std::shared_ptr<application::forward::UpdateForwardRuleUseCase> Update;
    std::shared_ptr<application::forward::DeleteForwardRuleUseCase> Delete;
    std::shared_ptr<application::forward::ListForwardRulesUseCase> List;
    std::shared_ptr<application::forward::EnableForwardRuleUseCase> Enable;
    std::shared_ptr<application::forward::DisableForwardRuleUseCase> Disable;
    std::shared_ptr<application::forward::ResetForwardRuleTrafficUseCase> ResetTraffic;
    std::shared_ptr<application::forward::ReorderForwardRulesUseCase> Reorder;
    std::shared_ptr<application::forward::BatchForwardRuleUseCase> Batch;
    // Empty until the agents' probe service exists: probes answer 503.
    std::shared_ptr<application::forward::RuleProber> Probe;
  };

  ForwardRuleHandler(UseCases use_cases, shared::logger::LoggerPtr log);

  void CreateRule(Context& c) const;         // POST /forward-rules: 201
  void ListRules(Context& c) const;          // GET /forward-rules
  void ReorderRules(Context& c) const;       // PATCH /forward-rules/reorder: 204
  void BatchCreateRules(Context& c) const;   // POST /forward-rules/batch
  void BatchDeleteRules(Context& c) const;   // DELETE /forward-rules/batch
  void BatchUpdateRules(Context& c) const;   // PATCH /forward-rules/batch
  void BatchToggleStatus(Context& c) const;  // PATCH /forward-rules/batch/status
  void GetRule(Context& c) const;            // GET /forward-rules/:id
  void UpdateRule(Context& c) const;         // PUT /forward-rules/:id
  void DeleteRule(Context& c) const;         // DELETE /forward-rules/:id: 204
  void UpdateStatus(Context& c) const;       // PATCH /forward-rules/:id/status
  void EnableRule(Context& c) const;         // POST /forward-rules/:id/enable
  void DisableRule(Context& c) const;        // POST /forward-rules/:id/disable
  void ResetTraffic(Context& c) const;       // POST /forward-rules/:id/reset-traffic
  void ProbeRule(Context& c) const;          // POST /forward-rules/:id/probe

 private:
  void Enable(Context& c) const;
  void Disable(Context& c) const;

  UseCases uc_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
