#include "internal/application/user/usecases/password_reset_completion.hpp"

#include <exception>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::user {

void CompletePasswordReset(const shared::Context& ctx, const domain::user::User& user, domain::user::Repository& users,
                           domain::user::SessionRepository& sessions, EmailService* email,
                           shared::logger::Interface& logger) {
  try {
    sessions.DeleteByUserID(user.ID());
  } catch (...) {
    logger.Warn("failed to delete user sessions", "user_id", user.ID(), "error", std::current_exception());
  }

  try {
    users.Update(ctx, user);
  } catch (...) {
    shared::errors::Wrap("failed to update user");
  }

  if (email == nullptr) return;
  try {
    email->SendPasswordChangedEmail(user.Email().String());
  } catch (...) {
    logger.Warn("failed to send password changed email", "user_id", user.ID(), "error", std::current_exception());
  }
}

}  // namespace tavok::application::user
