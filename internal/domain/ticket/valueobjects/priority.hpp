#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavok::domain::ticket::valueobjects {

// How urgent a ticket is, with the hours within which it should be resolved:
// "low" 72, "medium" 24, "high" 8, "urgent" 2. Holds any text; IsValid tells
// whether it is one of the four.
class Priority {
 public:
  Priority() = default;
  explicit Priority(std::string value) : value_(std::move(value)) {}

  const std::string& String() const { return value_; }
  bool IsValid() const;
  // 0 for a text outside the four.
  int GetSLAHours() const;
  bool IsLow() const { return value_ == "low"; }
  bool IsMedium() const { return value_ == "medium"; }
  bool IsHigh() const { return value_ == "high"; }
  bool IsUrgent() const { return value_ == "urgent"; }

  friend bool operator==(const Priority&, const Priority&) = default;

 private:
  std::string value_;
};

const std::vector<std::string>& ValidPriorities();

}  // namespace tavok::domain::ticket::valueobjects
