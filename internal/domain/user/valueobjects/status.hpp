#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavok::domain::user::valueobjects {

// The account status: "pending", "active", "inactive", "suspended" or
// "deleted", moving only along StatusTransitions.
class Status {
 public:
  static Status Pending() { return Status("pending"); }
  static Status Active() { return Status("active"); }
  static Status Inactive() { return Status("inactive"); }
  static Status Suspended() { return Status("suspended"); }
  static Status Deleted() { return Status("deleted"); }

  const std::string& String() const { return value_; }
  bool Equals(const Status& other) const { return value_ == other.value_; }
  friend bool operator==(const Status&, const Status&) = default;

  bool IsActive() const { return value_ == "active"; }
  bool IsInactive() const { return value_ == "inactive"; }
  bool IsPending() const { return value_ == "pending"; }
  bool IsSuspended() const { return value_ == "suspended"; }
  bool IsDeleted() const { return value_ == "deleted"; }

  bool RequiresVerification() const { return IsPending(); }
  bool CanPerformActions() const { return IsActive(); }
  bool IsTerminal() const { return IsDeleted(); }

  bool CanTransitionTo(const Status& target) const;
  // The statuses this one may move to (none for "deleted").
  std::vector<Status> GetAllowedTransitions() const;
  // Moves to the target, or throws errors::Error "cannot transition from X
  // to Y" and stays as it was.
  void TransitionTo(const Status& target);

  friend Status NewStatus(std::string_view value);

 private:
  explicit Status(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// An empty text reads as "pending"; anything outside ValidStatuses throws
// errors::Error "invalid status: <value>".
Status NewStatus(std::string_view value);

// The five statuses, in the order pending, active, inactive, suspended,
// deleted.
const std::vector<Status>& ValidStatuses();

// Status text to the statuses it may move to.
const std::map<std::string, std::vector<Status>, std::less<>>& StatusTransitions();

// JSON form as for Email.
Status StatusFromJSON(std::string_view raw);
void to_json(nlohmann::json& j, const Status& status);
void to_json(nlohmann::ordered_json& j, const Status& status);

}  // namespace tavok::domain::user::valueobjects
