/*
 * Answers the administrator question with one repository lookup per call and keeps no role of its
 * own, so there is nothing here to refresh.
 */
#include "internal/infrastructure/adapters/user_role_checker_adapter.hpp"

#include <utility>

namespace tavok::infrastructure::adapters {

UserRoleCheckerAdapter::UserRoleCheckerAdapter(std::shared_ptr<domain::user::Repository> users)
    : users_(std::move(users)) {}

bool UserRoleCheckerAdapter::IsAdmin(const shared::Context& ctx, std::uint64_t user_id) const {
  const domain::user::UserPtr user = users_->GetByID(ctx, user_id);
  return user && user->IsAdmin();
}

}  // namespace tavok::infrastructure::adapters
