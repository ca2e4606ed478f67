#pragma once

#include <optional>
#include <string>

#include "internal/domain/subscription/plan.hpp"
#include "internal/domain/subscription/valueobjects/plan_pricing.hpp"
#include "internal/infrastructure/persistence/models/plan_model.hpp"

namespace tavok::infrastructure::persistence::mappers {

// Plan rows and plans. NULL limits give a plan without features, a stored
// JSON null features with an empty map; NULL or null metadata an empty map.
// Throws "failed to unmarshal limits: ...", "failed to unmarshal metadata:
// ..." or the plan's own refusal.
domain::subscription::PlanPtr PlanToEntity(const models::PlanModel& model);
// Throws "failed to marshal limits: ..." or "failed to marshal metadata:
// ...". No features (or no map) write NULL limits; an empty metadata map
// writes "{}".
models::PlanModel PlanToModel(const domain::subscription::Plan& plan);

// The billing cycle is read leniently (trimmed, lower-cased): "failed to
// parse billing cycle: ..."; the currency is taken as stored.
domain::subscription::valueobjects::PlanPricing PricingToEntity(const models::PlanPricingModel& model);
models::PlanPricingModel PricingToModel(const domain::subscription::valueobjects::PlanPricing& pricing);

// A JSON object column as a map: NULL and JSON null give an empty map.
domain::subscription::valueobjects::JSONMap JSONMapFromColumn(const std::optional<std::string>& text);
// Its text, or NULL for an absent map.
std::optional<std::string> JSONMapToColumn(const std::optional<domain::subscription::valueobjects::JSONMap>& map);

}  // namespace tavok::infrastructure::persistence::mappers
