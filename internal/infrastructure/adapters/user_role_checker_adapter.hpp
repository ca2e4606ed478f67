#pragma once

#include <cstdint>
#include <memory>

#include "internal/domain/user/repository.hpp"

namespace tavok::infrastructure::adapters {

// Answers whether a user is an administrator, for callers outside the users
// subsystem (the Telegram bot's administrator binding).
class UserRoleCheckerAdapter {
 public:
  explicit UserRoleCheckerAdapter(std::shared_ptr<domain::user::Repository> users);

  // Whether the stored role is "admin"; false for a user that does not
  // exist. The status plays no part. A failed lookup is thrown unchanged.
  bool IsAdmin(const shared::Context& ctx, std::uint64_t user_id) const;

 private:
  std::shared_ptr<domain::user::Repository> users_;
};

}  // namespace tavok::infrastructure::adapters
