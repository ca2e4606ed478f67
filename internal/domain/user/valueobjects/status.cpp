/*
 * Holds the table of account statuses and the moves allowed between them. Text becomes a Status
 * through NewStatus, which accepts only members of ValidStatuses, and TransitionTo consults
 * StatusTransitions before it changes the value. Both tables are built on first use and then
 * shared by reference, so a new status needs an entry in each.
 */
#include "internal/domain/user/valueobjects/status.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/domain/user/valueobjects/json_text.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::user::valueobjects {

const std::vector<Status>& ValidStatuses() {
  static const std::vector<Status> statuses = {Status::Pending(), Status::Active(), Status::Inactive(),
                                               Status::Suspended(), Status::Deleted()};
  return statuses;
}

const std::map<std::string, std::vector<Status>, std::less<>>& StatusTransitions() {
  // No row lists its own key, so moving to the current status is refused here; a caller wanting
  // that to succeed must test for it first. The transparent comparator std::less<> permits lookup
  // by string view.
  static const std::map<std::string, std::vector<Status>, std::less<>> transitions = {
      {"pending", {Status::Active(), Status::Inactive(), Status::Deleted()}},
      {"active", {Status::Inactive(), Status::Suspended(), Status::Deleted()}},
      {"inactive", {Status::Active(), Status::Deleted()}},
      {"suspended", {Status::Active(), Status::Inactive(), Status::Deleted()}},
      {"deleted", {}},
  };
  return transitions;
}

Status NewStatus(std::string_view value) {
  if (value.empty()) return Status::Pending();
  // The match is exact, so "Active" or " active" is refused.
  for (const Status& status : ValidStatuses())
    if (status.String() == value) return status;
  throw ::tavok::shared::errors::Error("invalid status: " + ::tavok::shared::utils::Echo(value));
}

bool Status::CanTransitionTo(const Status& target) const {
  const auto& transitions = StatusTransitions();
  const auto it = transitions.find(value_);
  // A status without a row can move nowhere, the same result as the empty row of "deleted".
  if (it == transitions.end()) return false;
  return std::find(it->second.begin(), it->second.end(), target) != it->second.end();
}

std::vector<Status> Status::GetAllowedTransitions() const {
  const auto& transitions = StatusTransitions();
  const auto it = transitions.find(value_);
  return it == transitions.end() ? std::vector<Status>{} : it->second;
}

void Status::TransitionTo(const Status& target) {
  // The check comes before the assignment, so a refused move leaves value_ unchanged. "pending" to
  // "suspended", for instance, throws.
  if (!CanTransitionTo(target)) {
    throw ::tavok::shared::errors::Error("cannot transition from " + value_ + " to " + target.value_);
  }
  value_ = target.value_;
}

Status StatusFromJSON(std::string_view raw) { return NewStatus(StripJSONQuotes(raw)); }

void to_json(nlohmann::json& j, const Status& status) { j = status.String(); }
void to_json(nlohmann::ordered_json& j, const Status& status) { j = status.String(); }

}  // namespace tavok::domain::user::valueobjects
