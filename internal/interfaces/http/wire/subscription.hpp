#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::config {
struct Config;
}
namespace tavok::shared::db {
class Database;
}
namespace tavok::domain::subscription {
class PlanRepository;
class PlanPricingRepository;
class PlanUsageCounter;
}  // namespace tavok::domain::subscription
namespace tavok::interfaces::http::handlers {
class PlanHandler;
}

namespace tavok::interfaces::http::wire {

// What the plans and subscriptions subsystem gives the rest of the process:
// the handlers for the route table and its stores, as their domain ports,
// for the subsystems that read plans.
struct SubscriptionDeps {
  std::shared_ptr<handlers::PlanHandler> PlanHandler;
  std::shared_ptr<domain::subscription::PlanUsageCounter> SubscriptionRepo;
  std::shared_ptr<domain::subscription::PlanRepository> SubscriptionPlanRepo;
  std::shared_ptr<domain::subscription::PlanPricingRepository> PlanPricingRepo;
};

// The one place the subsystem is built: its stores over the database, the
// transaction manager, the use cases and the handlers. Reaches nothing
// while building.
SubscriptionDeps NewSubscription(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                                 const shared::logger::LoggerPtr& logger);

}  // namespace tavok::interfaces::http::wire
