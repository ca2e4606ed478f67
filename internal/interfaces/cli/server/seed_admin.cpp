#include "internal/interfaces/cli/server/seed_admin.hpp"

#include <optional>
#include <string>

#include "internal/domain/user/repository.hpp"
#include "internal/domain/user/user.hpp"
#include "internal/shared/authorization/user_role.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"

namespace tavok::interfaces::cli::server {

namespace {
namespace errors = shared::errors;
namespace vo = domain::user::valueobjects;
}  // namespace

void SeedAdminUser(const shared::config::Config& cfg, domain::user::Repository& users,
                   const domain::user::PasswordHasher& hasher, shared::logger::LoggerPtr log) {
  log = shared::logger::Required(std::move(log), "SeedAdminUser");
  const auto& admin = cfg.Admin;
  if (admin.Email.empty() || admin.Password.empty()) {
    log->Info("admin config not provided, skipping admin user creation");
    return;
  }

  const shared::Context ctx = shared::Context::Background();
  // A failed lookup counts as "not there": the insert below then either
  // succeeds or reports why the store cannot be used.
  try {
    if (users.GetByEmail(ctx, admin.Email)) {
      log->Info("admin user already exists", "email", admin.Email);
      return;
    }
  } catch (...) {
  }

  log->Info("creating initial admin user", "email", admin.Email);

  std::optional<vo::Email> email;
  try {
    email = vo::NewEmail(admin.Email);
  } catch (...) {
    errors::Wrap("invalid admin email");
  }
  std::optional<vo::Name> name;
  try {
    name = vo::NewName(admin.Name.empty() ? std::string("Admin") : admin.Name);
  } catch (...) {
    errors::Wrap("invalid admin name");
  }
  std::optional<vo::Password> password;
  try {
    password = vo::NewPassword(admin.Password);
  } catch (...) {
    errors::Wrap("invalid admin password");
  }

  domain::user::UserPtr user;
  try {
    user = domain::user::NewUser(email, name, [] { return shared::id::NewUserID(); });
  } catch (...) {
    errors::Wrap("failed to create admin user object");
  }
  try {
    user->SetPassword(password, hasher);
  } catch (...) {
    errors::Wrap("failed to set admin password");
  }
  user->SetRole(shared::authorization::UserRole::Admin());
  try {
    user->Activate();
  } catch (...) {
    errors::Wrap("failed to activate admin user");
  }
  try {
    users.Create(ctx, *user);
  } catch (...) {
    errors::Wrap("failed to save admin user");
  }
  log->Info("admin user created successfully", "email", admin.Email, "id", user->ID());
}

}  // namespace tavok::interfaces::cli::server
