#pragma once

#include <memory>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::forward {
class CreateUserForwardRuleUseCase;
class CreateSubscriptionForwardRuleUseCase;
class ListUserForwardRulesUseCase;
class ListSubscriptionForwardRulesUseCase;
class GetUserForwardUsageUseCase;
class GetSubscriptionForwardUsageUseCase;
class GetForwardRuleUseCase;
class UpdateForwardRuleUseCase;
class DeleteForwardRuleUseCase;
class EnableForwardRuleUseCase;
class DisableForwardRuleUseCase;
class ReorderForwardRulesUseCase;
class BatchForwardRuleUseCase;
class ForwardSubscriptions;
class OwnerRuleGate;
}  // namespace tavok::application::forward

namespace tavok::interfaces::http::handlers {

// What the user and subscription rule routes share of the administrator's
// rule use cases, and the gate that keeps the rules of an owner without
// service from being changed or switched on.
struct OwnerRuleUseCases {
  std::shared_ptr<application::forward::GetForwardRuleUseCase> Get;
  std::shared_ptr<application::forward::UpdateForwardRuleUseCase> Update;
  std::shared_ptr<application::forward::DeleteForwardRuleUseCase> Delete;
  std::shared_ptr<application::forward::EnableForwardRuleUseCase> Enable;
  std::shared_ptr<application::forward::DisableForwardRuleUseCase> Disable;
  std::shared_ptr<application::forward::ReorderForwardRulesUseCase> Reorder;
  std::shared_ptr<application::forward::OwnerRuleGate> Gate;
};

// /user/forward-rules: the rules a signed-in user owns, singly and in
// batches, and the usage of the user's forward plans. The routes under :id
// sit behind the rule ownership check; the create route behind the plan
// checks. Traffic multipliers are refused: only administrators set them.
class UserForwardRuleHandler {
 public:
  struct UseCases {
    std::shared_ptr<application::forward::CreateUserForwardRuleUseCase> Create;
    std::shared_ptr<application::forward::ListUserForwardRulesUseCase> List;
    std::shared_ptr<application::forward::GetUserForwardUsageUseCase> Usage;
    std::shared_ptr<application::forward::BatchForwardRuleUseCase> Batch;
    std::shared_ptr<application::forward::ForwardSubscriptions> Plans;
    OwnerRuleUseCases Rule;
  };

  UserForwardRuleHandler(UseCases use_cases, shared::logger::LoggerPtr log);

  void CreateRule(Context& c) const;         // POST /user/forward-rules: 201
  void ListRules(Context& c) const;          // GET /user/forward-rules
  void GetUsage(Context& c) const;           // GET /user/forward-rules/usage
  void ReorderRules(Context& c) const;       // PATCH /user/forward-rules/reorder: 204
  void BatchCreateRules(Context& c) const;   // POST /user/forward-rules/batch
  void BatchDeleteRules(Context& c) const;   // DELETE /user/forward-rules/batch
  void BatchUpdateRules(Context& c) const;   // PATCH /user/forward-rules/batch
  void BatchToggleStatus(Context& c) const;  // PATCH /user/forward-rules/batch/status
  void GetRule(Context& c) const;            // GET /user/forward-rules/:id
  void UpdateRule(Context& c) const;         // PUT /user/forward-rules/:id
  void DeleteRule(Context& c) const;         // DELETE /user/forward-rules/:id: 204
  void EnableRule(Context& c) const;         // POST /user/forward-rules/:id/enable
  void DisableRule(Context& c) const;        // POST /user/forward-rules/:id/disable

 private:
  UseCases uc_;
  shared::logger::LoggerPtr log_;
};

// /subscriptions/:sid/forward-rules: the rules bound to one subscription of
// the caller. The ownership of the subscription, its plan's limits and the
// rule's subscription are settled by the checks ahead.
class SubscriptionForwardRuleHandler {
 public:
  struct UseCases {
    std::shared_ptr<application::forward::CreateSubscriptionForwardRuleUseCase> Create;
    std::shared_ptr<application::forward::ListSubscriptionForwardRulesUseCase> List;
    std::shared_ptr<application::forward::GetSubscriptionForwardUsageUseCase> Usage;
    OwnerRuleUseCases Rule;
  };

  SubscriptionForwardRuleHandler(UseCases use_cases, shared::logger::LoggerPtr log);

  void CreateRule(Context& c) const;    // POST: 201
  void ListRules(Context& c) const;     // GET
  void GetUsage(Context& c) const;      // GET /usage
  void ReorderRules(Context& c) const;  // PATCH /reorder: 204
  void GetRule(Context& c) const;       // GET /:rule_id
  void UpdateRule(Context& c) const;    // PUT /:rule_id
  void DeleteRule(Context& c) const;    // DELETE /:rule_id: 204
  void EnableRule(Context& c) const;    // POST /:rule_id/enable
  void DisableRule(Context& c) const;   // POST /:rule_id/disable

 private:
  UseCases uc_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
