#include "internal/application/user/usecases/request_password_reset_use_case.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
namespace vo = domain::user::valueobjects;
}  // namespace

RequestPasswordResetUseCase::RequestPasswordResetUseCase(std::shared_ptr<domain::user::Repository> users,
                                                         std::shared_ptr<EmailService> email,
                                                         shared::logger::LoggerPtr logger)
    : users_(std::move(users)),
      email_(std::move(email)),
      logger_(logger ? std::move(logger) : shared::logger::NewLogger()),
      last_cleanup_(shared::biztime::NowUTC()) {}

void RequestPasswordResetUseCase::CleanupExpiredEntries(shared::Instant now) const {
  std::erase_if(rate_limiter_, [now](const auto& entry) { return now - entry.second > kRateLimitCleanupInterval; });
  last_cleanup_ = now;
}

void RequestPasswordResetUseCase::CheckRateLimit(const std::string& email) const {
  const shared::Instant now = shared::biztime::NowUTC();
  std::lock_guard lock(rate_limiter_mu_);
  if (now - last_cleanup_ > kRateLimitCleanupInterval) CleanupExpiredEntries(now);
  const auto it = rate_limiter_.find(email);
  if (it != rate_limiter_.end() && now - it->second < kRateLimitWindow) {
    throw errors::NewUntypedError(errors::ErrorType::Validation,
                                  "please wait before requesting another password reset");
  }
}

void RequestPasswordResetUseCase::RecordRateLimit(const std::string& email) const {
  const shared::Instant now = shared::biztime::NowUTC();
  std::lock_guard lock(rate_limiter_mu_);
  rate_limiter_[email] = now;
}

void RequestPasswordResetUseCase::Execute(const shared::Context& ctx, const RequestPasswordResetCommand& cmd) const {
  CheckRateLimit(cmd.Email);

  domain::user::UserPtr user;
  if (auto failure = errors::Capture([&] { user = users_->GetByEmail(ctx, cmd.Email); })) {
    logger_->Error("failed to get user by email", "error", failure);
    return;
  }
  if (!user) {
    logger_->Info("password reset requested for non-existent email");
    return;
  }
  if (!user->HasPassword()) {
    logger_->Info("password reset requested for OAuth-only account", "user_id", user->ID());
    return;
  }

  const vo::Token token =
      errors::WrapErrors("failed to generate reset token", [&] { return user->GeneratePasswordResetToken(); });
  errors::WrapErrors("failed to update user", [&] { users_->Update(ctx, *user); });

  if (auto failure = errors::Capture([&] { email_->SendPasswordResetEmail(user->Email().String(), token.Value()); })) {
    logger_->Warn("failed to send password reset email", "user_id", user->ID(), "error", failure);
  }

  RecordRateLimit(cmd.Email);
  logger_->Info("password reset requested", "user_id", user->ID());
}

}  // namespace tavok::application::user
