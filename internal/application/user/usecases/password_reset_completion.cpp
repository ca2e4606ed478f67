#include "internal/application/user/usecases/password_reset_completion.hpp"

#include <exception>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::user {

// Runs the closing steps in a fixed order: sessions, user row, mail. Only the middle one can stop
// the rest by throwing.
void CompletePasswordReset(const shared::Context& ctx, domain::user::User& user, domain::user::Repository& users,
                           domain::user::SessionRepository& sessions, EmailService* email,
                           shared::logger::Interface& logger) {
  namespace errors = shared::errors;
  if (auto failure = errors::Capture([&] { sessions.DeleteByUserID(ctx, user.ID()); })) {
    logger.Warn("failed to delete user sessions", "user_id", user.ID(), "error", failure);
  }
  // A throw here leaves the sessions already ended and skips the mail, so nobody is told of a
  // password change whose update failed.
  errors::WrapErrors("failed to update user", [&] { users.Update(ctx, user); });

  // The reset is complete without a mail service.
  if (email == nullptr) return;
  if (auto failure = errors::Capture([&] { email->SendPasswordChangedEmail(user.Email().String()); })) {
    logger.Warn("failed to send password changed email", "user_id", user.ID(), "error", failure);
  }
}

}  // namespace tavok::application::user
