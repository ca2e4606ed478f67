#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/application/user/usecases/jwt_service.hpp"
#include "internal/infrastructure/auth/github_oauth_client.hpp"
#include "internal/infrastructure/auth/google_oauth_client.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::config {
struct Config;
}
namespace tavok::shared::utils {
class TaskLane;
}
namespace tavok::shared::db {
class Database;
}
namespace tavok::domain::user {
class Repository;
class SessionRepository;
class OAuthAccountRepository;
class PasswordHasher;
}  // namespace tavok::domain::user
namespace tavok::infrastructure::auth {
class JWTService;
}
namespace tavok::infrastructure::cache {
class RedisClaims;
}
namespace tavok::application::user {
class ServiceDDD;
class EmailService;
class StateStore;
class AdminNewUserNotifier;
}  // namespace tavok::application::user
namespace tavok::interfaces::http::handlers {
class UserHandler;
class AuthHandler;
class ProfileHandler;
}  // namespace tavok::interfaces::http::handlers

namespace tavok::interfaces::http::wire {

// What the users subsystem gives the rest of the process: the handlers for
// the route table, the token service and the user store for the other
// subsystems and the authentication middleware, the user service facade,
// and the store and hasher the server command seeds the administrator with.
struct UserDeps {
  std::shared_ptr<handlers::UserHandler> UserHandler;
  std::shared_ptr<handlers::AuthHandler> AuthHandler;
  std::shared_ptr<handlers::ProfileHandler> ProfileHandler;
  std::shared_ptr<infrastructure::auth::JWTService> JWTService;  // the service, not the adapter
  std::shared_ptr<domain::user::Repository> UserRepo;
  std::shared_ptr<domain::user::SessionRepository> SessionRepo;
  std::shared_ptr<domain::user::OAuthAccountRepository> OAuthRepo;
  std::shared_ptr<const domain::user::PasswordHasher> Hasher;  // bcrypt at the configured cost (4..31, else 10)
  std::shared_ptr<application::user::ServiceDDD> UserService;
};

// The token port of the use cases over the token service.
class JWTServiceAdapter : public application::user::JWTService {
 public:
  explicit JWTServiceAdapter(std::shared_ptr<const infrastructure::auth::JWTService> service);

  application::user::TokenPair Generate(std::string_view user_sid, std::string_view session_id,
                                        const shared::authorization::UserRole& role) override;
  // Verifies the refresh token as the service's own Refresh does and signs
  // the new access token with the given role in place of the token's.
  std::string Refresh(std::string_view refresh_token, const shared::authorization::UserRole& role) override;
  std::int64_t AccessTokenExpiresIn() const override;

 private:
  std::shared_ptr<const infrastructure::auth::JWTService> service_;
};

// Stand-ins for the outside services the users subsystem reaches, for tests
// that put loopback fakes in their place. An empty member means the real
// one, built from the configuration.
struct UserOverrides {
  std::shared_ptr<application::user::EmailService> Email;
  std::optional<infrastructure::auth::GitHubEndpoints> GitHub;
  std::optional<infrastructure::auth::GoogleEndpoints> Google;
};

// The one place the users subsystem is built: its own stores over the
// database, password hashing, tokens, mail, the two provider clients, the
// use cases, the user service facade and the three handlers. users: the
// process's user store; state_store and claims: the OAuth state store and
// the process-shared claims (the forgotten-password wait) the
// infrastructure assembly made; new_users: the administrators' notice of
// every account made by registration, a provider sign-up or an
// administrator, run on tasks. Reaches no outside service: a wrong SMTP host or OAuth
// credential shows only when a mail is sent or a sign-in is attempted.
UserDeps NewUser(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                 const shared::logger::LoggerPtr& logger, std::shared_ptr<domain::user::Repository> users,
                 std::shared_ptr<application::user::StateStore> state_store,
                 std::shared_ptr<infrastructure::cache::RedisClaims> claims,
                 std::shared_ptr<application::user::AdminNewUserNotifier> new_users,
                 std::shared_ptr<shared::utils::TaskLane> tasks, const UserOverrides& overrides = {});

}  // namespace tavok::interfaces::http::wire
