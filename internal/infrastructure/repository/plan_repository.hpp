#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/subscription/repository.hpp"
#include "internal/infrastructure/repository/change_announcer.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

// Sort fields the plan list accepts; anything else sorts by sort order,
// then newest first.
inline constexpr std::string_view kAllowedPlanOrderByFields[] = {
    "id", "sid", "name", "slug", "status", "is_public", "sort_order", "created_at", "updated_at"};

// Plans in the plans table. Every operation joins the transaction the
// context carries (a plan and its prices are written together) and runs on
// a pooled session outside one. Soft-deleted rows are invisible to every
// statement but the unique indexes. A missing row on a lookup is an empty
// pointer; Delete of a missing row throws the not-found application error
// "subscription plan not found". Thread-safe.
class PlanRepositoryImpl : public domain::subscription::PlanRepository {
 public:
  // changes: where its writes are announced (kind "plan").
  PlanRepositoryImpl(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log,
                     std::shared_ptr<application::invalidation::InvalidationPublisher> changes = nullptr);

  void Create(const shared::Context& ctx, domain::subscription::Plan& plan) override;
  domain::subscription::PlanPtr GetByID(const shared::Context& ctx, std::uint64_t id) override;
  domain::subscription::PlanPtr GetBySID(const shared::Context& ctx, std::string_view sid) override;
  domain::subscription::PlanPtr GetBySlug(const shared::Context& ctx, std::string_view slug) override;
  std::vector<domain::subscription::PlanPtr> GetByIDs(const shared::Context& ctx,
                                                      const std::vector<std::uint64_t>& ids) override;
  bool ExistsBySlug(const shared::Context& ctx, std::string_view slug) override;
  void Update(const shared::Context& ctx, const domain::subscription::Plan& plan) override;
  void Delete(const shared::Context& ctx, std::uint64_t id) override;
  std::vector<domain::subscription::PlanPtr> GetActivePublicPlans(const shared::Context& ctx) override;
  std::vector<domain::subscription::PlanPtr> GetAllActive(const shared::Context& ctx) override;
  // Page size 20 when not above 0, at most 100; page below 1 is the first.
  domain::subscription::PlanListResult List(const shared::Context& ctx,
                                            const domain::subscription::PlanFilter& filter) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
  ChangeAnnouncer changes_;
};

// Plan prices in the plan_pricings table, listed in cycle order (weekly ...
// lifetime, then by id). Joins the context's transaction like the plans.
// Update and Delete of a row that does not exist throw "pricing not found:
// id=<id>". Thread-safe.
class PlanPricingRepositoryImpl : public domain::subscription::PlanPricingRepository {
 public:
  PlanPricingRepositoryImpl(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log);

  void Create(const shared::Context& ctx, const domain::subscription::valueobjects::PlanPricing& pricing) override;
  std::optional<domain::subscription::valueobjects::PlanPricing> GetByID(const shared::Context& ctx,
                                                                         std::uint64_t id) override;
  std::optional<domain::subscription::valueobjects::PlanPricing> GetByPlanAndCycle(
      const shared::Context& ctx, std::uint64_t plan_id,
      const domain::subscription::valueobjects::BillingCycle& cycle) override;
  std::vector<domain::subscription::valueobjects::PlanPricing> GetByPlanID(const shared::Context& ctx,
                                                                           std::uint64_t plan_id) override;
  std::vector<domain::subscription::valueobjects::PlanPricing> GetActivePricings(const shared::Context& ctx,
                                                                                 std::uint64_t plan_id) override;
  std::map<std::uint64_t, std::vector<domain::subscription::valueobjects::PlanPricing>> GetActivePricingsByPlanIDs(
      const shared::Context& ctx, const std::vector<std::uint64_t>& plan_ids) override;
  void Update(const shared::Context& ctx, const domain::subscription::valueobjects::PlanPricing& pricing) override;
  void Delete(const shared::Context& ctx, std::uint64_t id) override;
  void DeleteByPlanID(const shared::Context& ctx, std::uint64_t plan_id) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::infrastructure::repository
