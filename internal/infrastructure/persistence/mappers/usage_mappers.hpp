#pragma once

#include <memory>
#include <string>

#include "internal/domain/subscription/usage.hpp"
#include "internal/infrastructure/persistence/models/usage_models.hpp"

namespace tavok::infrastructure::persistence::mappers {

// The stored date of a statistics row's period: the business-zone date of
// the instant. The instant a row stands for is 00:00 of that date in the
// business zone.
std::string UsagePeriodDate(shared::Instant period);
shared::Instant UsagePeriodInstant(const std::string& date);
// The first business date whose start is not before t: t's own date when t
// is the very start of its day, else the next one. Turns "period >= t" on
// instants into the same test on dates.
std::string UsagePeriodDateAtOrAfter(shared::Instant t);

models::SubscriptionUsageStatsModel UsageStatsToModel(const domain::subscription::SubscriptionUsageStats& stats);
// Throws "failed to reconstruct subscription usage stats entity: ..." for a
// row that breaks the entity's rules.
std::unique_ptr<domain::subscription::SubscriptionUsageStats> UsageStatsToEntity(
    const models::SubscriptionUsageStatsModel& model);

}  // namespace tavok::infrastructure::persistence::mappers
