#include "internal/application/user/usecases/logout_use_case.hpp"

#include <exception>
#include <utility>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::user {

LogoutUseCase::LogoutUseCase(std::shared_ptr<domain::user::SessionRepository> sessions,
                             shared::logger::LoggerPtr logger)
    : sessions_(std::move(sessions)), logger_(shared::logger::Required(std::move(logger), "LogoutUseCase")) {}

void LogoutUseCase::Execute(const shared::Context& ctx, const LogoutCommand& cmd) const {
  const std::exception_ptr failure = shared::errors::Capture([&] { sessions_->Delete(ctx, cmd.SessionID); });
  if (failure && !shared::errors::IsNotFoundError(failure)) shared::errors::Wrap("failed to logout", failure);
  // A session already gone (an earlier logout, a password reset) is signed
  // out all the same: what the caller asked for holds.
  logger_->Info("user logged out successfully", "session_id", cmd.SessionID, "already_ended", failure != nullptr);
}

}  // namespace tavok::application::user
