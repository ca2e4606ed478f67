#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::config {
struct Config;
}
namespace tavok::shared::db {
class Database;
}
namespace tavok::domain::user {
class Repository;
class SessionRepository;
class PasswordHasher;
}  // namespace tavok::domain::user
namespace tavok::application::user {
class ServiceDDD;
}

namespace tavok::interfaces::cli::server {

// The user stack the server builds before the router: the administrator
// seeding and the router's user routes share it.
struct UserStack {
  std::shared_ptr<domain::user::Repository> UserRepo;
  std::shared_ptr<domain::user::SessionRepository> SessionRepo;
  std::shared_ptr<const domain::user::PasswordHasher> Hasher;  // bcrypt at the configured cost (4..31, else 10)
  std::shared_ptr<application::user::ServiceDDD> UserService;
};

// Builds the stack over the database; every part logs to `log`.
UserStack NewUserStack(const std::shared_ptr<shared::db::Database>& db, const shared::config::Config& cfg,
                       const shared::logger::LoggerPtr& log);

}  // namespace tavok::interfaces::cli::server
