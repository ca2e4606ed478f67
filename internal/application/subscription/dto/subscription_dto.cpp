/*
 * Turns plans, prices, subscriptions and tokens into flat records, and those records into JSON.
 * Data takes two steps: a To...DTO function copies the values out of the domain object, with
 * instants already formatted as text, and a to_json overload, which nlohmann::json finds by
 * argument type, later writes the record. Nested records go through the same overloads, so a plan
 * inside a subscription has the same shape as a plan on its own. Absence is settled in the first
 * step, as an unset optional or an empty string, and the second step turns it into null, an empty
 * text or a missing key.
 */
#include "internal/application/subscription/dto/subscription_dto.hpp"

#include <nlohmann/json.hpp>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::subscription::dto {
namespace {

using nlohmann::ordered_json;
using ::tavok::shared::utils::FormatRFC3339;

// An absent instant becomes "", which to_json takes as the sign to leave the key out.
std::string Optional(const std::optional<::tavok::shared::Instant>& t) { return t ? FormatRFC3339(*t) : ""; }

}  // namespace

void to_json(ordered_json& j, const PricingOptionDTO& dto) {
  // Starting from a fresh object drops whatever j held. ordered_json keeps insertion order, so the
  // order of the assignments below is the order of the keys in the output.
  j = ordered_json::object();
  j["billing_cycle"] = dto.BillingCycle;
  j["price"] = dto.Price;
  j["currency"] = dto.Currency;
  j["is_active"] = dto.IsActive;
}

void to_json(ordered_json& j, const PlanDTO& dto) {
  j = ordered_json::object();
  j["id"] = dto.SID;
  j["name"] = dto.Name;
  j["slug"] = dto.Slug;
  j["description"] = dto.Description;
  j["status"] = dto.Status;
  j["plan_type"] = dto.PlanType;
  // Three outcomes: an unset optional gives null, an empty map gives {}, and a filled map gives
  // its entries.
  if (dto.Limits) {
    // A map: sorted keys (std::map order), whole numbers written whole.
    ordered_json limits = ordered_json::object();
    for (const auto& [key, value] : *dto.Limits) {
      limits[key] = ordered_json(domain::valueobjects::WithIntegralNumbers(value));
    }
    j["limits"] = std::move(limits);
  } else {
    j["limits"] = nullptr;
  }
  j["api_rate_limit"] = dto.APIRateLimit;
  j["max_users"] = dto.MaxUsers;
  j["max_projects"] = dto.MaxProjects;
  j["is_public"] = dto.IsPublic;
  j["sort_order"] = dto.SortOrder;
  if (dto.Pricings) {
    // The vector converts element by element through the PricingOptionDTO overload. A set but
    // empty vector gives [], not null.
    j["pricings"] = *dto.Pricings;
  } else {
    j["pricings"] = nullptr;
  }
  j["created_at"] = dto.CreatedAt;
  j["updated_at"] = dto.UpdatedAt;
}

void to_json(ordered_json& j, const SubscriptionUserDTO& dto) {
  j = ordered_json::object();
  j["id"] = dto.SID;
  j["email"] = dto.Email;
  j["name"] = dto.Name;
}

void to_json(ordered_json& j, const SubscriptionDTO& dto) {
  j = ordered_json::object();
  j["id"] = dto.SID;
  j["user_id"] = dto.UserSID;
  // Only the nested object depends on User; user_id above is written either way, as "" when no
  // user was given.
  if (dto.User) j["user"] = *dto.User;
  j["uuid"] = dto.UUID;
  j["link_token"] = dto.LinkToken;
  j["subscribe_url"] = dto.SubscribeURL;
  if (dto.Plan) j["plan"] = *dto.Plan;
  j["status"] = dto.Status;
  j["start_date"] = dto.StartDate;
  j["end_date"] = dto.EndDate;
  j["auto_renew"] = dto.AutoRenew;
  j["current_period_start"] = dto.CurrentPeriodStart;
  j["current_period_end"] = dto.CurrentPeriodEnd;
  j["is_expired"] = dto.IsExpired;
  j["is_active"] = dto.IsActive;
  // Empty text stands for absent here, so a reason that was stored as "" is left out just like one
  // never given.
  if (!dto.CancelledAt.empty()) j["cancelled_at"] = dto.CancelledAt;
  if (!dto.CancelReason.empty()) j["cancel_reason"] = dto.CancelReason;
  j["created_at"] = dto.CreatedAt;
  j["updated_at"] = dto.UpdatedAt;
}

void to_json(ordered_json& j, const SubscriptionTokenDTO& dto) {
  j = ordered_json::object();
  j["id"] = dto.SID;
  j["subscription_id"] = dto.SubscriptionSID;
  j["name"] = dto.Name;
  j["prefix"] = dto.Prefix;
  j["scope"] = dto.Scope;
  if (!dto.ExpiresAt.empty()) j["expires_at"] = dto.ExpiresAt;
  if (!dto.LastUsedAt.empty()) j["last_used_at"] = dto.LastUsedAt;
  j["usage_count"] = dto.UsageCount;
  j["is_active"] = dto.IsActive;
  j["created_at"] = dto.CreatedAt;
}

std::string SubscribeURL(std::string_view base_url, std::string_view link_token) {
  // Without this check a missing token would still give a link, one ending in "/s/". The parts are
  // joined unchanged, with no escaping and no trimming of a slash at the end of base_url.
  if (base_url.empty() || link_token.empty()) return "";
  return std::string(base_url) + "/s/" + std::string(link_token);
}

PricingOptionDTO ToPricingOptionDTO(const domain::valueobjects::PlanPricing& pricing) {
  // Filled by position, so the values must follow the field order of PricingOptionDTO. Two of them
  // are strings, and swapping those would still compile.
  return PricingOptionDTO{pricing.BillingCycle().String(), pricing.Price(), pricing.Currency(), pricing.IsActive()};
}

std::vector<PricingOptionDTO> ToPricingOptionDTOList(const std::vector<domain::valueobjects::PlanPricing>& pricings) {
  std::vector<PricingOptionDTO> out;
  out.reserve(pricings.size());
  for (const auto& p : pricings) out.push_back(ToPricingOptionDTO(p));
  return out;
}

PlanDTO ToPlanDTO(const domain::Plan& plan) {
  PlanDTO dto;
  dto.SID = plan.SID();
  dto.Name = plan.Name();
  dto.Slug = plan.Slug();
  dto.Description = plan.Description();
  dto.Status = plan.Status();
  dto.PlanType = plan.PlanType().String();
  if (const auto* features = plan.Features()) {
    if (const auto* limits = features->Limits()) {
      dto.Limits = *limits;
    } else {
      // Features without limits give an empty map, which keeps them apart from a plan with no
      // features, whose Limits stays unset.
      dto.Limits = domain::valueobjects::JSONMap{};
    }
  }
  dto.APIRateLimit = plan.APIRateLimit();
  dto.MaxUsers = plan.MaxUsers();
  dto.MaxProjects = plan.MaxProjects();
  dto.IsPublic = plan.IsPublic();
  dto.SortOrder = plan.SortOrder();
  dto.CreatedAt = FormatRFC3339(plan.CreatedAt());
  dto.UpdatedAt = FormatRFC3339(plan.UpdatedAt());
  return dto;
}

PlanDTO ToPlanDTOWithPricings(const domain::Plan& plan,
                              const std::vector<domain::valueobjects::PlanPricing>& pricings) {
  PlanDTO dto = ToPlanDTO(plan);
  // Pricings is set even for an empty list, so the output then has [] where ToPlanDTO alone leads
  // to null.
  dto.Pricings = ToPricingOptionDTOList(pricings);
  return dto;
}

SubscriptionUserDTO ToSubscriptionUserDTO(const ::tavok::domain::user::User& user) {
  // By position again: all three are strings, so a wrong order would compile unnoticed.
  return SubscriptionUserDTO{user.SID(), user.Email().String(), user.Name().String()};
}

SubscriptionDTO ToSubscriptionDTO(const domain::Subscription& s, const domain::Plan* plan,
                                  const ::tavok::domain::user::User* user, std::string_view base_url) {
  // Read once, so is_expired and is_active are judged at the same instant and cannot straddle an
  // expiry.
  const auto now = ::tavok::shared::biztime::NowUTC();
  SubscriptionDTO dto;
  dto.SID = s.SID();
  // The public user id is taken from the user object alone, so a null user leaves UserSID empty as
  // well as User unset.
  if (user != nullptr) {
    dto.UserSID = user->SID();
    dto.User = ToSubscriptionUserDTO(*user);
  }
  dto.UUID = s.UUID();
  dto.LinkToken = s.LinkToken();
  dto.SubscribeURL = SubscribeURL(base_url, s.LinkToken());
  if (plan != nullptr) dto.Plan = ToPlanDTO(*plan);
  dto.Status = s.Status().String();
  dto.StartDate = FormatRFC3339(s.StartDate());
  dto.EndDate = FormatRFC3339(s.EndDate());
  dto.AutoRenew = s.AutoRenew();
  dto.CurrentPeriodStart = FormatRFC3339(s.CurrentPeriodStart());
  dto.CurrentPeriodEnd = FormatRFC3339(s.CurrentPeriodEnd());
  dto.IsExpired = s.IsExpiredAt(now);
  dto.IsActive = s.IsUsableAt(now);
  dto.CancelledAt = Optional(s.CancelledAt());
  dto.CancelReason = s.CancelReason().value_or("");
  dto.CreatedAt = FormatRFC3339(s.CreatedAt());
  dto.UpdatedAt = FormatRFC3339(s.UpdatedAt());
  return dto;
}

SubscriptionTokenDTO ToSubscriptionTokenDTO(const domain::SubscriptionToken& token, std::string_view subscription_sid) {
  SubscriptionTokenDTO dto;
  dto.SID = token.SID();
  // Taken from the caller as given and not checked against the token. The copy lets the record
  // outlive the view.
  dto.SubscriptionSID = std::string(subscription_sid);
  dto.Name = token.Name();
  dto.Prefix = token.Prefix();
  dto.Scope = token.Scope().String();
  dto.ExpiresAt = Optional(token.ExpiresAt());
  dto.LastUsedAt = Optional(token.LastUsedAt());
  dto.UsageCount = token.UsageCount();
  dto.IsActive = token.IsActive();
  dto.CreatedAt = FormatRFC3339(token.CreatedAt());
  return dto;
}

}  // namespace tavok::application::subscription::dto
