#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/application/subscription/usecases/plan_use_cases.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::interfaces::http::handlers {

// The plan id of the path parameter "id": at least 5 characters starting
// "plan_". Throws the validation error "Plan ID is required" or "Invalid
// plan ID format".
std::string ParsePlanSID(const Context& c);

// The list query: page and page_size, when given, whole numbers of at least
// 1 (a page size above 100 reads as 100; a page whose first row cannot be
// counted is refused), is_public one of the boolean words. Throws the
// validation error "Invalid page parameter", "Invalid page_size parameter"
// or "Invalid is_public parameter".
application::subscription::ListPlansQuery ParseListPlansQuery(const Context& c);

// The /plans routes: the public catalogue, reads for signed-in users, and
// the administrator's changes.
class PlanHandler {
 public:
  struct UseCases {
    std::shared_ptr<application::subscription::CreatePlanUseCase> Create;
    std::shared_ptr<application::subscription::UpdatePlanUseCase> Update;
    std::shared_ptr<application::subscription::GetPlanUseCase> Get;
    std::shared_ptr<application::subscription::ListPlansUseCase> List;
    std::shared_ptr<application::subscription::GetPublicPlansUseCase> Public;
    std::shared_ptr<application::subscription::ActivatePlanUseCase> Activate;
    std::shared_ptr<application::subscription::DeactivatePlanUseCase> Deactivate;
    std::shared_ptr<application::subscription::DeletePlanUseCase> Delete;
    std::shared_ptr<application::subscription::GetPlanPricingsUseCase> Pricings;
  };

  PlanHandler(UseCases use_cases, shared::logger::LoggerPtr log);

  void GetPublicPlans(Context& c) const;    // GET /plans/public
  void ListPlans(Context& c) const;         // GET /plans
  void GetPlan(Context& c) const;           // GET /plans/:id
  void GetPlanPricings(Context& c) const;   // GET /plans/:id/pricings
  void CreatePlan(Context& c) const;        // POST /plans: 201
  void UpdatePlanStatus(Context& c) const;  // PATCH /plans/:id/status
  void UpdatePlan(Context& c) const;        // PUT /plans/:id
  void DeletePlan(Context& c) const;        // DELETE /plans/:id: 200 with a message

 private:
  UseCases uc_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
