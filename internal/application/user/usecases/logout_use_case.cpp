#include "internal/application/user/usecases/logout_use_case.hpp"

#include <utility>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::user {

LogoutUseCase::LogoutUseCase(std::shared_ptr<domain::user::SessionRepository> sessions,
                             shared::logger::LoggerPtr logger)
    : sessions_(std::move(sessions)), logger_(logger ? std::move(logger) : shared::logger::NewLogger()) {}

void LogoutUseCase::Execute(const shared::Context& ctx, const LogoutCommand& cmd) const {
  shared::errors::WrapErrors("failed to logout", [&] { sessions_->Delete(ctx, cmd.SessionID); });
  logger_->Info("user logged out successfully", "session_id", cmd.SessionID);
}

}  // namespace tavok::application::user
