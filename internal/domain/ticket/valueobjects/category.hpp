#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavok::domain::ticket::valueobjects {

// What a ticket is about: "technical", "account", "billing", "feature",
// "complaint" or "other". Holds any text; IsValid tells whether it is one of
// the six.
class Category {
 public:
  Category() = default;
  explicit Category(std::string value) : value_(std::move(value)) {}

  const std::string& String() const { return value_; }
  bool IsValid() const;
  bool IsTechnical() const { return value_ == "technical"; }
  bool IsAccount() const { return value_ == "account"; }
  bool IsBilling() const { return value_ == "billing"; }
  bool IsFeature() const { return value_ == "feature"; }
  bool IsComplaint() const { return value_ == "complaint"; }
  bool IsOther() const { return value_ == "other"; }

  friend bool operator==(const Category&, const Category&) = default;

 private:
  std::string value_;
};

const std::vector<std::string>& ValidCategories();

}  // namespace tavok::domain::ticket::valueobjects
