/*
 * Defines the subscription statuses and the moves between them. The transition table drives both
 * IsValid and CanTransitionTo, while service use is decided by the separate UsableStatuses list
 * and renewal by CanRenew. A new status therefore needs an entry in ValidStatuses and in the
 * table, and a decision on the other two.
 */
#include "internal/domain/subscription/valueobjects/subscription_status.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::subscription::valueobjects {

using S = SubscriptionStatus;

const std::vector<SubscriptionStatus>& ValidStatuses() {
  static const std::vector<SubscriptionStatus> statuses = {S::Inactive(),  S::PendingPayment(), S::Trialing(),
                                                           S::Active(),    S::PastDue(),        S::Suspended(),
                                                           S::Cancelled(), S::Expired()};
  return statuses;
}

const std::vector<std::string>& UsableStatuses() {
  static const std::vector<std::string> statuses = {"active", "trialing"};
  return statuses;
}

// Each key is a status and its list holds the statuses it may move to. "cancelled" keeps an empty
// list because IsValid looks for the key: without the entry it would be an unknown status, not a
// final one.
const std::map<std::string, std::vector<SubscriptionStatus>, std::less<>>& StatusTransitions() {
  static const std::map<std::string, std::vector<SubscriptionStatus>, std::less<>> transitions = {
      {"inactive", {S::PendingPayment(), S::Active(), S::Trialing()}},
      {"pending_payment", {S::Active(), S::Inactive(), S::Expired()}},
      {"trialing", {S::Active(), S::Cancelled(), S::Expired(), S::Suspended()}},
      {"active", {S::PastDue(), S::Cancelled(), S::Expired(), S::Suspended()}},
      {"past_due", {S::Active(), S::Cancelled(), S::Expired(), S::Suspended()}},
      {"suspended", {S::Active()}},
      {"cancelled", {}},
      {"expired", {S::Active()}},
  };
  return transitions;
}

bool SubscriptionStatus::IsValid() const { return StatusTransitions().contains(value_); }

// No status lists itself, so moving from "active" to "active" is refused; an unknown status can
// move nowhere.
bool SubscriptionStatus::CanTransitionTo(const SubscriptionStatus& target) const {
  const auto& transitions = StatusTransitions();
  const auto it = transitions.find(value_);
  if (it == transitions.end()) return false;
  return std::find(it->second.begin(), it->second.end(), target) != it->second.end();
}

bool SubscriptionStatus::CanUseService() const {
  const auto& usable = UsableStatuses();
  return std::find(usable.begin(), usable.end(), value_) != usable.end();
}

// Wider than CanUseService in one way and narrower in another: "past_due" and "expired" can renew
// without being usable, and "trialing" is usable but cannot renew.
bool SubscriptionStatus::CanRenew() const { return value_ == "active" || value_ == "past_due" || value_ == "expired"; }

SubscriptionStatus NewSubscriptionStatus(std::string_view value) {
  SubscriptionStatus status{std::string(value)};
  if (!status.IsValid())
    throw ::tavok::shared::errors::Error("invalid subscription status: " + ::tavok::shared::utils::Echo(value));
  return status;
}

void to_json(nlohmann::json& j, const SubscriptionStatus& status) { j = status.String(); }
// ordered_json is a separate type from json, so it needs its own overload to be written as plain
// text too.
void to_json(nlohmann::ordered_json& j, const SubscriptionStatus& status) { j = status.String(); }

}  // namespace tavok::domain::subscription::valueobjects
