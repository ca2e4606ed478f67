/*
 * Turns a typed address into a wait key, claims that key, and only then looks the account up,
 * stores a reset token on it and mails it. A second claim covers the account's own address when it
 * differs from the typed one. Missing accounts and accounts without a password end quietly with
 * the wait kept, while failed lookups and failed token writes give it back.
 */
#include "internal/application/user/usecases/request_password_reset_use_case.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
namespace vo = domain::user::valueobjects;

// The address as an account stores it (trimmed, lower case); text that no
// account can have is trimmed and lowered all the same.
std::string WaitKeyOf(std::string_view typed) {
  std::string key;
  if (!errors::Capture([&] { key = vo::NewEmail(typed).String(); })) return key;
  // Reached when NewEmail throws. With "  Bob " first is 2 and last is 4, so three characters are
  // kept and the key is "bob". Blank text has no first character and yields the empty key, so all
  // such requests share one wait.
  const std::size_t first = typed.find_first_not_of(" \t\r\n");
  const std::size_t last = typed.find_last_not_of(" \t\r\n");
  return first == std::string_view::npos ? std::string()
                                         : shared::utils::ToLowerASCII(typed.substr(first, last - first + 1));
}
}  // namespace

RequestPasswordResetUseCase::RequestPasswordResetUseCase(std::shared_ptr<domain::user::Repository> users,
                                                         std::shared_ptr<EmailService> email,
                                                         std::shared_ptr<ResetWaits> waits,
                                                         shared::logger::LoggerPtr logger)
    : users_(std::move(users)),
      email_(std::move(email)),
      waits_(std::move(waits)),
      logger_(shared::logger::Required(std::move(logger), "RequestPasswordResetUseCase")) {}

bool RequestPasswordResetUseCase::Claim(const shared::Context& ctx, const std::string& address) const {
  return errors::WrapErrors("failed to claim the reset wait", [&] {
    // Thrown inside the wrapper, so a missing store reads like a failed claim and the request
    // stops before any lookup.
    if (!waits_) throw errors::Error("no wait store");
    return waits_->Claim(ctx, std::string(kWaitKeyPrefix) + address, shared::biztime::NowUTC(),
                         std::chrono::duration_cast<std::chrono::milliseconds>(kRateLimitWindow));
  });
}

// Called only after a successful Claim, which proves that waits_ is set. A failure is logged and
// swallowed so that it cannot replace the outcome Execute is about to report; the key then stays
// held until its 60 seconds run out.
void RequestPasswordResetUseCase::Release(const shared::Context& ctx, const std::string& address) const {
  if (auto failure = errors::Capture([&] { waits_->Release(ctx, std::string(kWaitKeyPrefix) + address); })) {
    logger_->Warn("failed to give the reset wait back", "error", failure);
  }
}

void RequestPasswordResetUseCase::Execute(const shared::Context& ctx, const RequestPasswordResetCommand& cmd) const {
  // One wait per address however it is written, claimed in one step before
  // anything is looked up: ten requests at once send one mail, and the
  // answer says nothing about the account.
  const std::string address = WaitKeyOf(cmd.Email);
  if (!Claim(ctx, address)) {
    throw errors::NewUntypedError(errors::ErrorType::Validation,
                                  "please wait before requesting another password reset");
  }

  domain::user::UserPtr user;
  // A failed lookup is logged but returns normally, as for an unknown address. The wait goes back
  // so that the next try is not refused for a request that did nothing.
  if (auto failure = errors::Capture([&] { user = users_->GetByEmail(ctx, cmd.Email); })) {
    logger_->Error("failed to get user by email", "error", failure);
    Release(ctx, address);
    return;
  }
  // The wait stays claimed here and in the next branch: a repeat within the window is refused just
  // as it is for an account that was sent a link.
  if (!user) {
    logger_->Info("password reset requested for non-existent email");
    return;
  }
  if (!user->HasPassword()) {
    logger_->Info("password reset requested for OAuth-only account", "user_id", user->ID());
    return;
  }
  // The lookup ignores accents too: a variant that found this account
  // waits on the account's own address as well.
  const std::string stored = user->Email().String();
  // The comparison must come first: when both addresses are equal the key is already held by this
  // very request, and a second claim would fail and stop every ordinary reset here.
  if (stored != address && !Claim(ctx, stored)) {
    logger_->Info("password reset already requested for this account", "user_id", user->ID());
    return;
  }

  std::optional<vo::Token> token;
  // Generating and storing share one capture, so either failure releases what was claimed and is
  // then rethrown with its own text.
  if (auto failure = errors::Capture([&] {
        token =
            errors::WrapErrors("failed to generate reset token", [&] { return user->GeneratePasswordResetToken(); });
        errors::WrapErrors("failed to update user", [&] { users_->Update(ctx, *user); });
      })) {
    Release(ctx, address);
    if (stored != address) Release(ctx, stored);
    std::rethrow_exception(failure);
  }

  // The token is stored by now, so a mail failure is only logged and the waits stay held.
  if (auto failure = errors::Capture([&] { email_->SendPasswordResetEmail(stored, token->Value()); })) {
    logger_->Warn("failed to send password reset email", "user_id", user->ID(), "error", failure);
  }
  logger_->Info("password reset requested", "user_id", user->ID());
}

}  // namespace tavok::application::user
