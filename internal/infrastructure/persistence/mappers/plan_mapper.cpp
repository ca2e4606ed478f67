/*
 * Converts plans and their pricing between rows and domain objects, and supplies the JSON column
 * helpers that other mappers share. Reading goes through ParseObject and writing through Dump, so
 * limits and metadata follow the same JSON rules. The two columns differ in how they treat
 * absence: limits keep NULL apart from an empty object, while metadata folds both into an empty
 * map.
 */
#include "internal/infrastructure/persistence/mappers/plan_mapper.hpp"

#include <nlohmann/json.hpp>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::persistence::mappers {
namespace {

namespace errors = shared::errors;
namespace sub = domain::subscription;
namespace subscription_vo = domain::subscription::valueobjects;
using nlohmann::json;

// The object a JSON column holds; nothing for NULL or JSON null.
std::optional<subscription_vo::JSONMap> ParseObject(const std::optional<std::string>& text) {
  // SQL NULL and JSON null both return nothing, and callers choose what that means. The text
  // {"a":1} gives a map with one entry, [1] throws "not a JSON object", and malformed text throws
  // the parser's own exception.
  if (!text) return std::nullopt;
  const json value = json::parse(*text);
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) throw errors::Error("not a JSON object");
  subscription_vo::JSONMap out;
  for (const auto& [key, item] : value.items()) out[key] = item;
  return out;
}

std::string Dump(const subscription_vo::JSONMap& map) {
  // Starting from an explicit object makes an empty map print as "{}"; a default JSON value would
  // print as null.
  json out = json::object();
  for (const auto& [key, value] : map) out[key] = subscription_vo::WithIntegralNumbers(value);
  // Output is compact and keeps non-ASCII characters unescaped. The replace handler substitutes
  // invalid UTF-8, where the default handler would throw.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

subscription_vo::JSONMap JSONMapFromColumn(const std::optional<std::string>& text) {
  return ParseObject(text).value_or(subscription_vo::JSONMap{});
}

std::optional<std::string> JSONMapToColumn(const std::optional<subscription_vo::JSONMap>& map) {
  if (!map) return std::nullopt;
  return Dump(*map);
}

sub::PlanPtr PlanToEntity(const models::PlanModel& m) {
  sub::PlanFields f;
  f.ID = m.ID;
  f.SID = m.SID;
  f.Name = m.Name;
  f.Slug = m.Slug;
  // NULL becomes empty text, so the entity cannot tell the two apart.
  f.Description = m.Description.value_or("");
  f.Status = m.Status;
  f.PlanType = m.PlanType;
  if (m.Limits) {
    errors::WrapErrors("failed to unmarshal limits", [&] {
      const json value = json::parse(*m.Limits);
      // JSON null is caught here because ParseObject would return nothing for it, just as for SQL
      // NULL, and the plan would lose the difference between empty features and none.
      if (value.is_null()) {
        f.Features = subscription_vo::PlanFeatures();
      } else {
        f.Features = subscription_vo::PlanFeatures(ParseObject(m.Limits));
      }
    });
  }
  f.APIRateLimit = m.APIRateLimit;
  f.MaxUsers = m.MaxUsers;
  f.MaxProjects = m.MaxProjects;
  f.NodeLimit = m.NodeLimit;
  f.IsPublic = m.IsPublic;
  f.SortOrder = m.SortOrder;
  f.Metadata = errors::WrapErrors("failed to unmarshal metadata", [&] { return JSONMapFromColumn(m.Metadata); });
  f.Version = m.Version;
  f.CreatedAt = m.CreatedAt;
  f.UpdatedAt = m.UpdatedAt;
  // Called outside the wrappers, so a refusal from the plan carries no mapper prefix.
  return sub::ReconstructPlan(std::move(f));
}

models::PlanModel PlanToModel(const sub::Plan& plan) {
  const sub::PlanFields& f = plan.Fields();
  models::PlanModel m;
  m.ID = f.ID;
  m.SID = f.SID;
  m.Name = f.Name;
  m.Slug = f.Slug;
  m.PlanType = f.PlanType;
  m.Description = f.Description;
  m.Status = f.Status;
  // Features are tested first because the limits are reached through them; either one missing
  // leaves the column NULL.
  if (f.Features && f.Features->Limits() != nullptr) {
    m.Limits = errors::WrapErrors("failed to marshal limits", [&] { return Dump(*f.Features->Limits()); });
  }
  m.APIRateLimit = f.APIRateLimit;
  m.MaxUsers = f.MaxUsers;
  m.MaxProjects = f.MaxProjects;
  m.NodeLimit = f.NodeLimit;
  m.IsPublic = f.IsPublic;
  m.SortOrder = f.SortOrder;
  // Written without an emptiness test, unlike payment metadata, so an empty map is stored as "{}"
  // and not as NULL.
  m.Metadata = errors::WrapErrors("failed to marshal metadata", [&] { return Dump(f.Metadata); });
  m.Version = f.Version;
  m.CreatedAt = f.CreatedAt;
  m.UpdatedAt = f.UpdatedAt;
  return m;
}

subscription_vo::PlanPricing PricingToEntity(const models::PlanPricingModel& m) {
  // Only the cycle is parsed under this prefix; an exception from the PlanPricing constructor
  // would pass through unchanged.
  auto cycle = errors::WrapErrors("failed to parse billing cycle",
                                  [&] { return subscription_vo::ParseBillingCycle(m.BillingCycle); });
  return subscription_vo::PlanPricing(m.ID, m.SID, m.PlanID, std::move(cycle), m.Price, m.Currency, m.IsActive,
                                      m.CreatedAt, m.UpdatedAt);
}

models::PlanPricingModel PricingToModel(const subscription_vo::PlanPricing& p) {
  models::PlanPricingModel m;
  m.ID = p.ID();
  m.SID = p.SID();
  m.PlanID = p.PlanID();
  m.BillingCycle = p.BillingCycle().String();
  m.Price = p.Price();
  m.Currency = p.Currency();
  m.IsActive = p.IsActive();
  m.CreatedAt = p.CreatedAt();
  m.UpdatedAt = p.UpdatedAt();
  return m;
}

}  // namespace tavok::infrastructure::persistence::mappers
