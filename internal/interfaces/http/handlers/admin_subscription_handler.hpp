#pragma once

#include <cstdint>
#include <memory>

#include "internal/application/subscription/usecases/subscription_change_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_lifecycle_use_cases.hpp"
#include "internal/application/subscription/usecases/subscription_query_use_cases.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::domain::subscription {
class SubscriptionRepository;
}

namespace tavok::interfaces::http::handlers {

// The administrator's routes under /admin/subscriptions: every user's
// subscriptions, by public id ("sub_...") or internal number. A status
// change or usage reset a store could not answer for (a renewal's or
// reset's usage base unread while Redis hangs) is 503 "service
// unavailable", nothing stored.
class AdminSubscriptionHandler {
 public:
  struct UseCases {
    std::shared_ptr<application::subscription::CreateSubscriptionUseCase> Create;
    std::shared_ptr<application::subscription::GetSubscriptionUseCase> Get;
    std::shared_ptr<application::subscription::ListUserSubscriptionsUseCase> List;
    std::shared_ptr<application::subscription::CancelSubscriptionUseCase> Cancel;
    std::shared_ptr<application::subscription::DeleteSubscriptionUseCase> Delete;
    std::shared_ptr<application::subscription::RenewSubscriptionUseCase> Renew;
    std::shared_ptr<application::subscription::ChangePlanUseCase> ChangePlan;
    std::shared_ptr<application::subscription::ActivateSubscriptionUseCase> Activate;
    std::shared_ptr<application::subscription::SuspendSubscriptionUseCase> Suspend;
    std::shared_ptr<application::subscription::UnsuspendSubscriptionUseCase> Unsuspend;
    std::shared_ptr<application::subscription::ResetSubscriptionUsageUseCase> ResetUsage;
  };

  AdminSubscriptionHandler(std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions,
                           UseCases use_cases, shared::logger::LoggerPtr log);

  // The path parameter "id": "sub_..." (looked up; a failed lookup is 400
  // "invalid subscription ID") or a decimal number of up to 64 bits (else
  // 400 "invalid subscription ID"). A public id without a subscription, or
  // the number 0, is 404 "subscription not found"; a number without one
  // passes here and is refused by the use case.
  std::uint64_t ParseSubscriptionID(const Context& c) const;

  void Create(Context& c) const;        // POST /admin/subscriptions: 201, active unless "activate": false
  void List(Context& c) const;          // GET /admin/subscriptions
  void Get(Context& c) const;           // GET /admin/subscriptions/:id
  void UpdateStatus(Context& c) const;  // PATCH :id/status: active, cancelled, renewed, suspended
  void ChangePlan(Context& c) const;    // PATCH :id/plan
  void Suspend(Context& c) const;       // POST :id/suspend
  void Unsuspend(Context& c) const;     // POST :id/unsuspend
  void ResetUsage(Context& c) const;    // POST :id/reset-usage
  void Delete(Context& c) const;        // DELETE :id: 200 with a message

 private:
  // Binds the body or refuses it with 400 and the binding text, logging
  // `warning`.
  template <typename T>
  void BindOrRefuse(const Context& c, T& req, const char* warning) const;

  std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions_;
  UseCases uc_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
