#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/application/user/usecases/auth_helper.hpp"
#include "internal/application/user/usecases/jwt_service.hpp"
#include "internal/domain/user/password_hasher.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {

struct LoginWithPasswordCommand {
  std::string Email;
  std::string Password;
  bool RememberMe = false;
  std::string DeviceName;
  std::string DeviceType;
  std::string IPAddress;
  std::string UserAgent;
};

struct LoginWithPasswordResult {
  domain::user::UserPtr User;
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;
};

// Signs in with e-mail and password and opens a session.
class LoginWithPasswordUseCase {
 public:
  LoginWithPasswordUseCase(std::shared_ptr<domain::user::Repository> users,
                           std::shared_ptr<domain::user::SessionRepository> sessions,
                           std::shared_ptr<const domain::user::PasswordHasher> hasher, std::shared_ptr<JWTService> jwt,
                           std::shared_ptr<const AuthHelper> auth_helper, shared::config::SessionConfig session_config,
                           shared::logger::LoggerPtr logger);

  // The account checks come before the password is looked at: a locked
  // account is refused even with the right password, and such an attempt is
  // not counted. Refuses with untyped 401s ("invalid email or password" or
  // a UserValidationError); a failed step is a plain error.
  LoginWithPasswordResult Execute(const shared::Context& ctx, const LoginWithPasswordCommand& cmd) const;

 private:
  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<domain::user::SessionRepository> sessions_;
  std::shared_ptr<const domain::user::PasswordHasher> hasher_;
  std::shared_ptr<JWTService> jwt_;
  std::shared_ptr<const AuthHelper> auth_helper_;
  shared::config::SessionConfig session_config_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::user
