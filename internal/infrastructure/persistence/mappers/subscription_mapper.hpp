#pragma once

#include "internal/domain/subscription/subscription.hpp"
#include "internal/domain/subscription/subscription_token.hpp"
#include "internal/infrastructure/persistence/models/subscription_model.hpp"

namespace tavok::infrastructure::persistence::mappers {

// A subscription row as the aggregate: "invalid subscription status:
// <status>", "failed to unmarshal metadata: ...", "failed to reconstruct
// subscription entity: ...".
domain::subscription::SubscriptionPtr SubscriptionToEntity(const models::SubscriptionModel& model);
// The row of a subscription; an empty metadata map is written as NULL.
models::SubscriptionModel SubscriptionToModel(const domain::subscription::Subscription& subscription);

// A token row: "invalid token scope: ..." for a scope outside the five, else
// the token's own refusals.
domain::subscription::SubscriptionToken TokenToEntity(const models::SubscriptionTokenModel& model);
models::SubscriptionTokenModel TokenToModel(const domain::subscription::SubscriptionToken& token);

}  // namespace tavok::infrastructure::persistence::mappers
