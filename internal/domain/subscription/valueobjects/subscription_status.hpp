#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavok::domain::subscription::valueobjects {

// The eight statuses of a subscription. Moves are limited by
// StatusTransitions; the aggregate's operations narrow them further.
class SubscriptionStatus {
 public:
  static SubscriptionStatus Inactive() { return SubscriptionStatus("inactive"); }
  static SubscriptionStatus PendingPayment() { return SubscriptionStatus("pending_payment"); }
  static SubscriptionStatus Trialing() { return SubscriptionStatus("trialing"); }
  static SubscriptionStatus Active() { return SubscriptionStatus("active"); }
  static SubscriptionStatus PastDue() { return SubscriptionStatus("past_due"); }
  static SubscriptionStatus Suspended() { return SubscriptionStatus("suspended"); }
  static SubscriptionStatus Cancelled() { return SubscriptionStatus("cancelled"); }
  static SubscriptionStatus Expired() { return SubscriptionStatus("expired"); }

  const std::string& String() const { return value_; }
  bool IsValid() const;
  friend bool operator==(const SubscriptionStatus&, const SubscriptionStatus&) = default;

  // Whether the status table lets this status move to `target` (false from a
  // status outside the set).
  bool CanTransitionTo(const SubscriptionStatus& target) const;
  // "active" and "trialing": the statuses a usable subscription has.
  bool CanUseService() const;
  // "active", "past_due" and "expired".
  bool CanRenew() const;

  friend SubscriptionStatus NewSubscriptionStatus(std::string_view value);

 private:
  explicit SubscriptionStatus(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// Throws errors::Error "invalid subscription status: <value>".
SubscriptionStatus NewSubscriptionStatus(std::string_view value);

// The eight statuses, in the order of the table.
const std::vector<SubscriptionStatus>& ValidStatuses();
// The statuses in which a subscription grants service ("active",
// "trialing").
const std::vector<std::string>& UsableStatuses();
// Status text to the statuses it may move to, in order.
const std::map<std::string, std::vector<SubscriptionStatus>, std::less<>>& StatusTransitions();

void to_json(nlohmann::json& j, const SubscriptionStatus& status);
void to_json(nlohmann::ordered_json& j, const SubscriptionStatus& status);

}  // namespace tavok::domain::subscription::valueobjects
