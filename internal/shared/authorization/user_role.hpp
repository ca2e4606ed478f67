#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tavok::shared::authorization {

// The role of an account. The text is the stored and transmitted form and is
// compared exactly: "Admin" is not a role.
class UserRole {
 public:
  UserRole() = default;
  explicit UserRole(std::string value) : value_(std::move(value)) {}

  static UserRole Admin();
  static UserRole User();

  const std::string& String() const { return value_; }
  bool IsAdmin() const;
  bool IsValid() const;

  friend bool operator==(const UserRole&, const UserRole&) = default;

 private:
  std::string value_;
};

inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleUser = "user";

}  // namespace tavok::shared::authorization
