/*
 * Gives the two role texts, admin and user, their factories and tests; IsValid accepts exactly
 * these two, so a default-constructed role fails it.
 */
#include "internal/shared/authorization/user_role.hpp"

namespace tavok::shared::authorization {

UserRole UserRole::Admin() { return UserRole(std::string(kRoleAdmin)); }
UserRole UserRole::User() { return UserRole(std::string(kRoleUser)); }

bool UserRole::IsAdmin() const { return value_ == kRoleAdmin; }

bool UserRole::IsValid() const { return value_ == kRoleAdmin || value_ == kRoleUser; }

}  // namespace tavok::shared::authorization
