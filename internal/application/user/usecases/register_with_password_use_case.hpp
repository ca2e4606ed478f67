#pragma once

#include <memory>
#include <string>

#include "internal/application/user/usecases/auth_helper.hpp"
#include "internal/application/user/usecases/email_service.hpp"
#include "internal/application/user/usecases/new_user_notice.hpp"
#include "internal/domain/user/password_hasher.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {

struct RegisterWithPasswordCommand {
  std::string Email;
  std::string Name;
  std::string Password;
};

// Creates an account with a password. No session and no token: the client
// signs in separately.
class RegisterWithPasswordUseCase {
 public:
  // The mail service sends the new account its verification mail; the
  // notifier (may be absent) tells administrators of the new account, on
  // the tasks.
  RegisterWithPasswordUseCase(std::shared_ptr<domain::user::Repository> users,
                              std::shared_ptr<const domain::user::PasswordHasher> hasher,
                              std::shared_ptr<EmailService> email, std::shared_ptr<const AuthHelper> auth_helper,
                              std::shared_ptr<AdminNewUserNotifier> notifier,
                              std::shared_ptr<shared::utils::TaskLane> tasks, shared::logger::LoggerPtr logger);

  // The new user. Refuses with untyped 400s whose text the client sees:
  // "invalid email: ...", "registration failed, please check your
  // information or try logging in" (an address already taken, without
  // saying so), "invalid name: ...", "invalid password: ..."; a store or
  // hashing failure is a plain "failed to ..." error. The account is stored
  // with a 24-hour verification token whose mail goes to the stored address;
  // a failure to mail is only logged.
  domain::user::UserPtr Execute(const shared::Context& ctx, const RegisterWithPasswordCommand& cmd) const;

 private:
  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<const domain::user::PasswordHasher> hasher_;
  std::shared_ptr<EmailService> email_;
  std::shared_ptr<const AuthHelper> auth_helper_;
  std::shared_ptr<AdminNewUserNotifier> notifier_;
  std::shared_ptr<shared::utils::TaskLane> tasks_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::user
