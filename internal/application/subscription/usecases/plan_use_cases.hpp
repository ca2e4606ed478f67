#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/subscription/dto/subscription_dto.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class TransactionManager;
}

namespace tavok::application::subscription {

namespace domain = ::tavok::domain::subscription;
using ::tavok::shared::Context;

// The stores the plan use cases share.
struct PlanStores {
  std::shared_ptr<domain::PlanRepository> plans;
  std::shared_ptr<domain::PlanPricingRepository> pricings;
};

struct CreatePlanCommand {
  std::string Name;
  std::string Slug;
  std::string Description;
  std::string PlanType;
  std::optional<domain::valueobjects::JSONMap> Limits;
  std::uint64_t APIRateLimit = 0;  // 0: the default 60
  std::uint64_t MaxUsers = 0;      // 0: not given
  std::uint64_t MaxProjects = 0;   // 0: not given
  bool IsPublic = false;
  std::int64_t SortOrder = 0;  // 0: not given
  std::vector<dto::PricingOptionInput> Pricings;
};

// Present fields are applied even when they hold 0, false or an empty list.
struct UpdatePlanCommand {
  std::string PlanSID;
  std::optional<std::string> Description;
  std::optional<domain::valueobjects::JSONMap> Limits;
  std::optional<std::uint64_t> APIRateLimit;
  std::optional<std::uint64_t> MaxUsers;
  std::optional<std::uint64_t> MaxProjects;
  std::optional<std::int64_t> SortOrder;
  std::optional<bool> IsPublic;
  std::optional<std::vector<dto::PricingOptionInput>> Pricings;
};

struct ListPlansQuery {
  std::optional<std::string> Status;
  std::optional<bool> IsPublic;
  std::optional<std::string> PlanType;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
};

struct ListPlansResult {
  std::vector<dto::PlanDTO> Plans;
  std::int64_t Total = 0;
};

struct GetPlanPricingsQuery {
  std::string PlanSID;
};

// Errors of these use cases: a plan that does not exist is the not-found
// application error (404), bad input (type, limits, prices) a validation
// error (400), a taken slug a conflict (409); store failures are plain
// errors naming the failed step.

// Creates a plan and its prices in one transaction: a refused price leaves
// no plan and no taken slug behind. The answer is read back from the store,
// so it shows what was stored (all prices, active or not, in cycle order).
class CreatePlanUseCase {
 public:
  CreatePlanUseCase(PlanStores stores, std::shared_ptr<::tavok::shared::db::TransactionManager> tx,
                    ::tavok::shared::logger::LoggerPtr logger);
  dto::PlanDTO Execute(const Context& ctx, const CreatePlanCommand& cmd) const;

 private:
  PlanStores stores_;
  std::shared_ptr<::tavok::shared::db::TransactionManager> tx_;
  ::tavok::shared::logger::LoggerPtr log_;
};

// Applies the present fields; a present price list replaces every price of
// the plan in the same transaction as the plan's update, so a refused price
// leaves the old prices in place.
class UpdatePlanUseCase {
 public:
  UpdatePlanUseCase(PlanStores stores, std::shared_ptr<::tavok::shared::db::TransactionManager> tx,
                    ::tavok::shared::logger::LoggerPtr logger);
  dto::PlanDTO Execute(const Context& ctx, const UpdatePlanCommand& cmd) const;

 private:
  PlanStores stores_;
  std::shared_ptr<::tavok::shared::db::TransactionManager> tx_;
  ::tavok::shared::logger::LoggerPtr log_;
};

// Activation and deactivation store the plan in every case (a plan already
// in the target status keeps its version).
class ActivatePlanUseCase {
 public:
  ActivatePlanUseCase(std::shared_ptr<domain::PlanRepository> plans, ::tavok::shared::logger::LoggerPtr logger);
  void Execute(const Context& ctx, std::string_view plan_sid) const;

 private:
  std::shared_ptr<domain::PlanRepository> plans_;
  ::tavok::shared::logger::LoggerPtr log_;
};

class DeactivatePlanUseCase {
 public:
  DeactivatePlanUseCase(std::shared_ptr<domain::PlanRepository> plans, ::tavok::shared::logger::LoggerPtr logger);
  void Execute(const Context& ctx, std::string_view plan_sid) const;

 private:
  std::shared_ptr<domain::PlanRepository> plans_;
  ::tavok::shared::logger::LoggerPtr log_;
};

// Refuses (409) while any subscription, whatever its status, uses the plan;
// otherwise removes its prices and the plan in one transaction.
class DeletePlanUseCase {
 public:
  DeletePlanUseCase(PlanStores stores, std::shared_ptr<domain::PlanUsageCounter> subscriptions,
                    std::shared_ptr<::tavok::shared::db::TransactionManager> tx,
                    ::tavok::shared::logger::LoggerPtr logger);
  void Execute(const Context& ctx, std::string_view plan_sid) const;

 private:
  PlanStores stores_;
  std::shared_ptr<domain::PlanUsageCounter> subscriptions_;
  std::shared_ptr<::tavok::shared::db::TransactionManager> tx_;
  ::tavok::shared::logger::LoggerPtr log_;
};

// One plan whatever its status and public flag, with its active prices.
class GetPlanUseCase {
 public:
  GetPlanUseCase(PlanStores stores, ::tavok::shared::logger::LoggerPtr logger);
  dto::PlanDTO ExecuteBySID(const Context& ctx, std::string_view plan_sid) const;

 private:
  PlanStores stores_;
  ::tavok::shared::logger::LoggerPtr log_;
};

// The filtered page with each plan's active prices (null when none), read
// in one query for the whole page.
class ListPlansUseCase {
 public:
  ListPlansUseCase(PlanStores stores, ::tavok::shared::logger::LoggerPtr logger);
  ListPlansResult Execute(const Context& ctx, const ListPlansQuery& query) const;

 private:
  PlanStores stores_;
  ::tavok::shared::logger::LoggerPtr log_;
};

// The catalogue: active public plans with their active prices, two queries
// whatever the number of plans.
class GetPublicPlansUseCase {
 public:
  GetPublicPlansUseCase(PlanStores stores, ::tavok::shared::logger::LoggerPtr logger);
  std::vector<dto::PlanDTO> Execute(const Context& ctx) const;

 private:
  PlanStores stores_;
  ::tavok::shared::logger::LoggerPtr log_;
};

// The active prices of an active plan.
class GetPlanPricingsUseCase {
 public:
  GetPlanPricingsUseCase(PlanStores stores, ::tavok::shared::logger::LoggerPtr logger);
  std::vector<dto::PricingOptionDTO> Execute(const Context& ctx, const GetPlanPricingsQuery& query) const;

 private:
  PlanStores stores_;
  ::tavok::shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::subscription
