#pragma once

#include <cstdint>
#include <memory>

#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

// Subscriptions in the subscriptions table. Soft-deleted rows are invisible
// to every statement but the unique indexes. Thread-safe.
class SubscriptionRepositoryImpl : public domain::subscription::PlanUsageCounter {
 public:
  SubscriptionRepositoryImpl(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log);

  std::int64_t CountByPlanID(const shared::Context& ctx, std::uint64_t plan_id) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::infrastructure::repository
