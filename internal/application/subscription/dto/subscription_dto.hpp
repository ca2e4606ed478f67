#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/subscription/plan.hpp"
#include "internal/domain/subscription/subscription.hpp"
#include "internal/domain/subscription/subscription_token.hpp"
#include "internal/domain/subscription/valueobjects/plan_pricing.hpp"
#include "internal/domain/user/user.hpp"

namespace tavok::application::subscription::dto {

namespace domain = ::tavok::domain::subscription;

// The records in which plans, prices, subscriptions and tokens leave the
// system. Instants are RFC 3339 texts; keys are written in field order.

// {"billing_cycle", "price", "currency", "is_active"}
struct PricingOptionDTO {
  std::string BillingCycle;
  std::uint64_t Price = 0;
  std::string Currency;
  bool IsActive = false;
};

// A price as plan requests give it.
struct PricingOptionInput {
  std::string BillingCycle;
  std::uint64_t Price = 0;
  std::string Currency;
  bool IsActive = false;
};

// {"id", "name", "slug", "description", "status", "plan_type", "limits",
// "api_rate_limit", "max_users", "max_projects", "is_public", "sort_order",
// "pricings", "created_at", "updated_at"}. "limits" is null for a plan
// without features, "pricings" null when the prices were not loaded (or a
// listing found none).
struct PlanDTO {
  std::string SID;
  std::string Name;
  std::string Slug;
  std::string Description;
  std::string Status;
  std::string PlanType;
  std::optional<domain::valueobjects::JSONMap> Limits;
  std::uint64_t APIRateLimit = 0;
  std::uint64_t MaxUsers = 0;
  std::uint64_t MaxProjects = 0;
  bool IsPublic = false;
  std::int64_t SortOrder = 0;
  std::optional<std::vector<PricingOptionDTO>> Pricings;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// {"id", "email", "name"}
struct SubscriptionUserDTO {
  std::string SID;
  std::string Email;
  std::string Name;
};

// {"id", "user_id", "user" (left out when absent), "uuid", "link_token",
// "subscribe_url", "plan" (left out when absent), "status", "start_date",
// "end_date", "auto_renew", "current_period_start", "current_period_end",
// "is_expired", "is_active", "cancelled_at" and "cancel_reason" (left out
// when empty), "created_at", "updated_at"}
struct SubscriptionDTO {
  std::string SID;
  std::string UserSID;
  std::optional<SubscriptionUserDTO> User;
  std::string UUID;
  std::string LinkToken;
  std::string SubscribeURL;
  std::optional<PlanDTO> Plan;
  std::string Status;
  std::string StartDate;
  std::string EndDate;
  bool AutoRenew = false;
  std::string CurrentPeriodStart;
  std::string CurrentPeriodEnd;
  bool IsExpired = false;
  bool IsActive = false;
  std::string CancelledAt;
  std::string CancelReason;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// {"id", "subscription_id", "name", "prefix", "scope", "expires_at" and
// "last_used_at" (left out when empty), "usage_count", "is_active",
// "created_at"}. The hash never leaves the system.
struct SubscriptionTokenDTO {
  std::string SID;
  std::string SubscriptionSID;
  std::string Name;
  std::string Prefix;
  std::string Scope;
  std::string ExpiresAt;
  std::string LastUsedAt;
  std::uint64_t UsageCount = 0;
  bool IsActive = false;
  std::string CreatedAt;
};

void to_json(nlohmann::ordered_json& j, const PricingOptionDTO& dto);
void to_json(nlohmann::ordered_json& j, const PlanDTO& dto);
void to_json(nlohmann::ordered_json& j, const SubscriptionUserDTO& dto);
void to_json(nlohmann::ordered_json& j, const SubscriptionDTO& dto);
void to_json(nlohmann::ordered_json& j, const SubscriptionTokenDTO& dto);

// "<base URL>/s/<link token>", or empty when either is empty.
std::string SubscribeURL(std::string_view base_url, std::string_view link_token);

PricingOptionDTO ToPricingOptionDTO(const domain::valueobjects::PlanPricing& pricing);
std::vector<PricingOptionDTO> ToPricingOptionDTOList(const std::vector<domain::valueobjects::PlanPricing>& pricings);
// Without prices ("pricings" null).
PlanDTO ToPlanDTO(const domain::Plan& plan);
PlanDTO ToPlanDTOWithPricings(const domain::Plan& plan, const std::vector<domain::valueobjects::PlanPricing>& pricings);
SubscriptionUserDTO ToSubscriptionUserDTO(const ::tavok::domain::user::User& user);
// The plan is converted without prices. `now` decides is_expired and
// is_active.
SubscriptionDTO ToSubscriptionDTO(const domain::Subscription& subscription, const domain::Plan* plan,
                                  const ::tavok::domain::user::User* user, std::string_view base_url);
// `subscription_sid` is the public id of the token's subscription.
SubscriptionTokenDTO ToSubscriptionTokenDTO(const domain::SubscriptionToken& token, std::string_view subscription_sid);

}  // namespace tavok::application::subscription::dto
