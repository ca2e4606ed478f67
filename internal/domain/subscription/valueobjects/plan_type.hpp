#pragma once

#include <string>
#include <string_view>

namespace tavok::domain::subscription::valueobjects {

// What a plan sells: "node", "forward" or "hybrid" (exact lower case).
class PlanType {
 public:
  static PlanType Node() { return PlanType("node"); }
  static PlanType Forward() { return PlanType("forward"); }
  static PlanType Hybrid() { return PlanType("hybrid"); }

  const std::string& String() const { return value_; }
  bool IsValid() const;
  bool IsNode() const { return value_ == "node"; }
  bool IsForward() const { return value_ == "forward"; }
  bool IsHybrid() const { return value_ == "hybrid"; }
  friend bool operator==(const PlanType&, const PlanType&) = default;

  friend PlanType NewPlanType(std::string_view value);

 private:
  explicit PlanType(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// Throws errors::Error "invalid plan type: <value>, must be 'node',
// 'forward', or 'hybrid'".
PlanType NewPlanType(std::string_view value);

}  // namespace tavok::domain::subscription::valueobjects
