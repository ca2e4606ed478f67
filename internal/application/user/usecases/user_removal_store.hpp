#pragma once

#include <string_view>

#include "internal/shared/context/context.hpp"

namespace tavok::application::user {

// Removal of an account together with what signs in as it.
class UserRemovalStore {
 public:
  virtual ~UserRemovalStore() = default;

  // Removes the user with this public id for good, with its sessions and
  // OAuth accounts, all in one transaction: either everything goes or
  // nothing does. A sign-in identity left behind would point at a missing
  // account and fail every later sign-in through it. Throws the not-found
  // application error "user not found" when no such user exists.
  virtual void DeleteUserWithCredentials(const shared::Context& ctx, std::string_view sid) = 0;
};

}  // namespace tavok::application::user
