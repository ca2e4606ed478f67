/*
 * Makes sure that the configured administrator account exists at start-up. SeedAdminUser leaves
 * early without credentials; otherwise it runs Seed under the lock, or without it when there is no
 * lock or the lock fails before Seed has begun. Seed looks the e-mail up and, if no account is
 * found, builds the complete user in memory. Create comes last and is the only write made through
 * the repository, so a value refused earlier leaves no half-made account there.
 */
#include "internal/interfaces/cli/server/seed_admin.hpp"

#include <memory>
#include <optional>
#include <string>

#include "internal/application/user/usecases/admin_grant_lock.hpp"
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

// The look-up and, when no account has the e-mail, the insert.
void Seed(const shared::Context& ctx, const shared::config::AdminConfig& admin, domain::user::Repository& users,
          const domain::user::PasswordHasher& hasher, shared::logger::Interface& log) {
  // A failed lookup counts as "not there": the insert below then either
  // succeeds or reports why the store cannot be used.
  try {
    if (users.GetByEmail(ctx, admin.Email)) {
      log.Info("admin user already exists", "email", admin.Email);
      return;
    }
  } catch (...) {
  }

  log.Info("creating initial admin user", "email", admin.Email);

  // Declared outside the try block so that the value outlives it. Wrap throws from the handler
  // with its text put before the cause, so the steps below never meet an empty optional; the name
  // and password follow the same pattern.
  std::optional<vo::Email> email;
  try {
    email = vo::NewEmail(admin.Email);
  } catch (...) {
    errors::Wrap("invalid admin email");
  }
  std::optional<vo::Name> name;
  try {
    // The name is the one optional setting: an empty one becomes "Admin", while the e-mail and
    // password were already required by SeedAdminUser.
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
  log.Info("admin user created successfully", "email", admin.Email, "id", user->ID());
}
}  // namespace

void SeedAdminUser(const shared::config::Config& cfg, domain::user::Repository& users,
                   const domain::user::PasswordHasher& hasher, shared::logger::LoggerPtr log,
                   const std::shared_ptr<application::user::AdminGrantLock>& lock) {
  log = shared::logger::Required(std::move(log), "SeedAdminUser");
  const auto& admin = cfg.Admin;
  if (admin.Email.empty() || admin.Password.empty()) {
    log->Info("admin config not provided, skipping admin user creation");
    return;
  }

  const shared::Context ctx = shared::Context::Background();
  // Processes that start together take turns from the look-up to the
  // insert (the lock of the first-administrator decision): the later one
  // finds the account the earlier one made.
  if (lock) {
    // Tells a failure to get the lock (still false) from a failure once Seed has begun (true).
    bool ran = false;
    try {
      lock->WithLock(ctx, [&] {
        ran = true;
        Seed(ctx, admin, users, hasher, *log);
      });
      return;
    } catch (...) {
      // Once Seed has begun its error goes to the caller; falling through would run the look-up
      // and insert a second time, without the lock.
      if (ran) throw;
      log->Warn("failed to take turns seeding the admin user; seeding without", "error", std::current_exception());
    }
  }
  Seed(ctx, admin, users, hasher, *log);
}

}  // namespace tavok::interfaces::cli::server
