#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/subscription/plan.hpp"
#include "internal/domain/subscription/subscription.hpp"
#include "internal/domain/subscription/subscription_token.hpp"
#include "internal/domain/subscription/valueobjects/plan_pricing.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::subscription {

using ::tavok::shared::Context;

// Filters of the plan list; an absent or empty filter is unused.
struct PlanFilter {
  std::optional<std::string> Status;
  std::optional<bool> IsPublic;
  std::optional<std::string> PlanType;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
  std::string SortBy;
};

struct PlanListResult {
  std::vector<PlanPtr> Plans;
  std::int64_t Total = 0;
};

// Storage of plans. Every read, count, update and delete leaves
// soft-deleted rows out; single-row lookups return an empty pointer when no
// row matches; failures throw. Statements run in the transaction the context
// carries, when it carries one.
class PlanRepository {
 public:
  virtual ~PlanRepository() = default;

  // Inserts the plan and gives it its new id.
  virtual void Create(const Context& ctx, Plan& plan) = 0;
  virtual PlanPtr GetByID(const Context& ctx, std::uint64_t id) = 0;
  virtual PlanPtr GetBySID(const Context& ctx, std::string_view sid) = 0;
  virtual PlanPtr GetBySlug(const Context& ctx, std::string_view slug) = 0;
  // Rows in database order; ids without a row are missing.
  virtual std::vector<PlanPtr> GetByIDs(const Context& ctx, const std::vector<std::uint64_t>& ids) = 0;
  virtual bool ExistsBySlug(const Context& ctx, std::string_view slug) = 0;
  // Writes the mutable columns (sid, slug, plan type, node limit and the
  // creation time keep their stored values), without a version condition.
  virtual void Update(const Context& ctx, const Plan& plan) = 0;
  // Soft-deletes; throws the not-found application error "subscription plan
  // not found" when no row was affected.
  virtual void Delete(const Context& ctx, std::uint64_t id) = 0;
  // Active public plans, by sort order then newest first.
  virtual std::vector<PlanPtr> GetActivePublicPlans(const Context& ctx) = 0;
  virtual std::vector<PlanPtr> GetAllActive(const Context& ctx) = 0;
  virtual PlanListResult List(const Context& ctx, const PlanFilter& filter) = 0;
};

// Storage of plan prices. Lists come in the canonical cycle order (weekly
// ... lifetime).
class PlanPricingRepository {
 public:
  virtual ~PlanPricingRepository() = default;

  virtual void Create(const Context& ctx, const valueobjects::PlanPricing& pricing) = 0;
  virtual std::optional<valueobjects::PlanPricing> GetByID(const Context& ctx, std::uint64_t id) = 0;
  // The active price of the plan for the cycle with the lowest id.
  virtual std::optional<valueobjects::PlanPricing> GetByPlanAndCycle(const Context& ctx, std::uint64_t plan_id,
                                                                     const valueobjects::BillingCycle& cycle) = 0;
  virtual std::vector<valueobjects::PlanPricing> GetByPlanID(const Context& ctx, std::uint64_t plan_id) = 0;
  virtual std::vector<valueobjects::PlanPricing> GetActivePricings(const Context& ctx, std::uint64_t plan_id) = 0;
  // One query for all plans; a plan without active prices has no entry.
  virtual std::map<std::uint64_t, std::vector<valueobjects::PlanPricing>> GetActivePricingsByPlanIDs(
      const Context& ctx, const std::vector<std::uint64_t>& plan_ids) = 0;
  // Throw "pricing not found: id=<id>" when no row changed.
  virtual void Update(const Context& ctx, const valueobjects::PlanPricing& pricing) = 0;
  virtual void Delete(const Context& ctx, std::uint64_t id) = 0;
  virtual void DeleteByPlanID(const Context& ctx, std::uint64_t plan_id) = 0;
};

// How many subscriptions use a plan: what plan deletion asks of the
// subscription store.
class PlanUsageCounter {
 public:
  virtual ~PlanUsageCounter() = default;

  // Subscriptions of the plan that are not deleted, whatever their status.
  virtual std::int64_t CountByPlanID(const Context& ctx, std::uint64_t plan_id) = 0;
};

// Filters of the subscription list; absent filters are unused (an empty
// given status matches nothing). Paged only when both Page and PageSize are
// above 0.
struct SubscriptionFilter {
  std::optional<std::uint64_t> UserID;
  std::optional<std::uint64_t> PlanID;
  std::optional<std::string> Status;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
  std::string SortBy;
  bool SortDesc = false;
};

struct SubscriptionListResult {
  std::vector<SubscriptionPtr> Subscriptions;
  std::int64_t Total = 0;
};

// What SubscriptionRepository::Update answers (a conflict) when another
// write of the subscription came after the read.
inline constexpr std::string_view kSubscriptionModifiedMessage =
    "subscription was modified by another request, please retry";

// That conflict as its own type: a change that meets it may read the
// subscription again and apply itself once more; the client is answered 409.
class SubscriptionModifiedError : public ::tavok::shared::errors::AppError {
 public:
  SubscriptionModifiedError()
      : AppError(::tavok::shared::errors::NewConflictError(std::string(kSubscriptionModifiedMessage))) {}
};

// Storage of subscriptions. Soft-deleted rows are invisible; single-row
// lookups return an empty pointer when no row matches; failures throw.
// "Active" lists hold the statuses that grant service; readers that grant
// access apply Subscription::IsUsableAt (or the store's usable-now
// condition) on top.
class SubscriptionRepository : public PlanUsageCounter {
 public:
  // Inserts and gives the subscription its id.
  virtual void Create(const Context& ctx, Subscription& subscription) = 0;
  virtual SubscriptionPtr GetByID(const Context& ctx, std::uint64_t id) = 0;
  virtual SubscriptionPtr GetBySID(const Context& ctx, std::string_view sid) = 0;
  virtual std::map<std::uint64_t, SubscriptionPtr> GetByIDs(const Context& ctx,
                                                            const std::vector<std::uint64_t>& ids) = 0;
  // Newest first.
  virtual std::vector<SubscriptionPtr> GetByUserID(const Context& ctx, std::uint64_t user_id) = 0;
  // The user's subscriptions that are usable now, newest first.
  virtual std::vector<SubscriptionPtr> GetActiveByUserID(const Context& ctx, std::uint64_t user_id) = 0;
  // The subscriptions usable now whose plan has an active, live resource
  // group holding the node, newest first; empty for a node that is missing
  // or in no such group.
  virtual std::vector<SubscriptionPtr> GetActiveSubscriptionsByNodeID(const Context& ctx, std::uint64_t node_id) = 0;
  // Writes the mutable columns (uuid, sid, subject and creation time keep
  // their stored values) where the stored version is still the
  // subscription's ReadVersion, then marks it stored. Throws the not-found
  // application error "subscription not found" when the row is gone, and
  // the conflict error "subscription was modified by another request,
  // please retry" when another write came first: the caller reads again.
  virtual void Update(const Context& ctx, Subscription& subscription) = 0;
  // Suspends the live row with this id if its status may become
  // "suspended", in one statement that writes only the status, the reason,
  // the next version and the update time `at`. True when this call changed
  // the row; false when it was suspended already (by whoever came first),
  // had left the statuses that may be suspended or is gone.
  virtual bool Suspend(const Context& ctx, std::uint64_t id, std::string_view reason, Instant at) = 0;
  virtual void Delete(const Context& ctx, std::uint64_t id) = 0;
  virtual std::vector<SubscriptionPtr> FindExpiringSubscriptions(const Context& ctx, int days) = 0;
  virtual std::vector<SubscriptionPtr> FindExpiredSubscriptions(const Context& ctx) = 0;
  // The subscriptions whose start lies in (after, until], that are usable
  // at `until` and were last stored before their start, earliest start
  // first: those that became usable by their start in that time, and that
  // no store since has pushed.
  virtual std::vector<SubscriptionPtr> FindStartedBetween(const Context& ctx, ::tavok::shared::Instant after,
                                                          ::tavok::shared::Instant until) = 0;
  virtual SubscriptionListResult List(const Context& ctx, const SubscriptionFilter& filter) = 0;
  virtual std::int64_t CountByStatus(const Context& ctx, std::string_view status) = 0;
};

// Storage of the API tokens of subscriptions (deleted for good).
class SubscriptionTokenRepository {
 public:
  virtual ~SubscriptionTokenRepository() = default;

  // Inserts and gives the token its id.
  virtual void Create(const Context& ctx, SubscriptionToken& token) = 0;
  virtual std::optional<SubscriptionToken> GetByID(const Context& ctx, std::uint64_t id) = 0;
  virtual std::optional<SubscriptionToken> GetByTokenHash(const Context& ctx, std::string_view hash) = 0;
  // Newest first, whatever their state.
  virtual std::vector<SubscriptionToken> GetBySubscriptionID(const Context& ctx, std::uint64_t subscription_id) = 0;
  // Active and not expired, newest first.
  virtual std::vector<SubscriptionToken> GetActiveBySubscriptionID(const Context& ctx,
                                                                   std::uint64_t subscription_id) = 0;
  virtual void Update(const Context& ctx, const SubscriptionToken& token) = 0;
  // Throws the not-found application error "subscription token not found".
  virtual void Delete(const Context& ctx, std::uint64_t id) = 0;
  // Revokes every token not yet revoked (earlier revocation times stay);
  // returns how many it revoked.
  virtual std::int64_t RevokeAllBySubscriptionID(const Context& ctx, std::uint64_t subscription_id) = 0;
  virtual void DeleteExpiredTokens(const Context& ctx) = 0;
};

}  // namespace tavok::domain::subscription
