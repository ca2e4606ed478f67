#pragma once

#include <string>
#include <utility>

namespace tavok::domain::resource::valueobjects {

// A resource group's status: "active" or "inactive", compared case-sensitively.
// Only an active group gives a plan's subscribers its members.
class GroupStatus {
 public:
  GroupStatus() = default;
  // Unchecked: a stored text outside the two is held as it is and is simply
  // not IsValid.
  explicit GroupStatus(std::string value) : value_(std::move(value)) {}

  static GroupStatus Active() { return GroupStatus("active"); }
  static GroupStatus Inactive() { return GroupStatus("inactive"); }

  const std::string& String() const { return value_; }
  bool IsValid() const { return value_ == "active" || value_ == "inactive"; }
  friend bool operator==(const GroupStatus&, const GroupStatus&) = default;

 private:
  std::string value_;
};

}  // namespace tavok::domain::resource::valueobjects
