#pragma once

#include <string>

namespace tavok::domain::node::valueobjects {

// A node's administrative status: "active", "inactive" or "maintenance".
// Allowed moves: inactive → active; active → inactive, maintenance;
// maintenance → active, inactive.
class NodeStatus {
 public:
  NodeStatus() = default;
  // Unchecked: a stored text outside the three is held as it is and is
  // simply not IsValid.
  explicit NodeStatus(std::string value) : value_(std::move(value)) {}

  static NodeStatus Active() { return NodeStatus("active"); }
  static NodeStatus Inactive() { return NodeStatus("inactive"); }
  static NodeStatus Maintenance() { return NodeStatus("maintenance"); }

  const std::string& String() const { return value_; }
  bool IsActive() const { return value_ == "active"; }
  bool IsInactive() const { return value_ == "inactive"; }
  bool IsMaintenance() const { return value_ == "maintenance"; }
  bool IsValid() const { return IsActive() || IsInactive() || IsMaintenance(); }
  // Only the moves listed above; staying put is not one of them.
  bool CanTransitionTo(const NodeStatus& target) const;
  friend bool operator==(const NodeStatus&, const NodeStatus&) = default;

 private:
  std::string value_;
};

}  // namespace tavok::domain::node::valueobjects
