/*
 * Wires the user repositories, the password hasher and the user use cases into one UserStack. The
 * repositories and the hasher come first because the use cases take them as constructor arguments.
 * All of them share the same UserRepo and Hasher that the stack hands out, so code using the stack
 * directly and code going through UserService work on the same objects.
 */
#include "internal/interfaces/cli/server/user_stack.hpp"

#include "internal/application/user/services/service_ddd.hpp"
#include "internal/infrastructure/auth/bcrypt_password_hasher.hpp"
#include "internal/infrastructure/repository/session_repository.hpp"
#include "internal/infrastructure/repository/user_removal_repository.hpp"
#include "internal/infrastructure/repository/user_repository.hpp"
#include "internal/shared/config/config.hpp"

namespace tavok::interfaces::cli::server {

namespace app = application::user;

UserStack NewUserStack(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                       const shared::logger::LoggerPtr& log) {
  UserStack stack;
  stack.UserRepo = std::make_shared<infrastructure::repository::UserRepository>(db, log);
  stack.SessionRepo = std::make_shared<infrastructure::repository::SessionRepository>(db);
  stack.Hasher = std::make_shared<const infrastructure::auth::BcryptPasswordHasher>(cfg.Auth.Password.BcryptCost);

  auto create_user = std::make_shared<app::CreateUserUseCase>(stack.UserRepo, stack.Hasher, nullptr, log);
  auto update_user = std::make_shared<app::UpdateUserUseCase>(stack.UserRepo, log);
  auto get_user = std::make_shared<app::GetUserUseCase>(stack.UserRepo, log);
  auto update_profile = std::make_shared<app::UpdateProfileUseCase>(stack.UserRepo, log);
  // Of the use cases built here, this one alone also takes the session repository.
  auto change_password =
      std::make_shared<app::ChangePasswordUseCase>(stack.UserRepo, stack.SessionRepo, stack.Hasher, log);
  // Not a field of the stack: like the use cases, it is handed to UserService alone.
  auto removal = std::make_shared<infrastructure::repository::UserRemovalRepository>(db, log);
  stack.UserService = std::make_shared<app::ServiceDDD>(stack.UserRepo, removal, create_user, update_user, get_user,
                                                        update_profile, change_password, log);
  return stack;
}

}  // namespace tavok::interfaces::cli::server
