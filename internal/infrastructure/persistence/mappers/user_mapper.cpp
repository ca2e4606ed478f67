/*
 * Converts users between their table row and the aggregate, one at a time or in lists, and
 * translates a set of changed user parts into the columns to update. Reading builds the email,
 * name and status value objects first, then collects the login data and hands everything to the
 * domain's reconstruct function. Each step wraps its own failure, and the list forms add the id of
 * the row or user at fault, so an error reads from the outside in.
 */
#include "internal/infrastructure/persistence/mappers/user_mapper.hpp"

#include <string>

#include "internal/shared/authorization/user_role.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::persistence::mappers {

namespace {

namespace errors = shared::errors;
namespace user_vo = domain::user::valueobjects;
using shared::authorization::UserRole;

// Only the exact admin text grants the admin role; everything else, including an empty or unknown
// role, falls back to the ordinary user.
UserRole RoleFrom(const std::string& text) {
  return text == shared::authorization::kRoleAdmin ? UserRole::Admin() : UserRole::User();
}

}  // namespace

domain::user::UserPtr UserMapperImpl::ToEntity(const models::UserModel& model) const {
  std::optional<user_vo::Email> email;
  // Each value object has its own try block so that the message names the field that failed. The
  // code below dereferences status and the last handler returns nothing, so all of this counts on
  // Wrap throwing.
  try {
    email = user_vo::NewEmail(model.Email);
  } catch (...) {
    errors::Wrap("failed to create email value object");
  }
  std::optional<user_vo::Name> name;
  try {
    name = user_vo::NewName(model.Name);
  } catch (...) {
    errors::Wrap("failed to create name value object");
  }
  std::optional<user_vo::Status> status;
  try {
    status = user_vo::NewStatus(model.Status);
  } catch (...) {
    errors::Wrap("failed to create status value object");
  }

  domain::user::UserAuthData auth;
  auth.PasswordHash = model.PasswordHash;
  auth.EmailVerified = model.EmailVerified;
  auth.EmailVerificationToken = model.EmailVerificationToken;
  auth.EmailVerificationExpiresAt = model.EmailVerificationExpiresAt;
  auth.PasswordResetToken = model.PasswordResetToken;
  auth.PasswordResetExpiresAt = model.PasswordResetExpiresAt;
  auth.LastPasswordChangeAt = model.LastPasswordChangeAt;
  auth.FailedLoginAttempts = model.FailedLoginAttempts;
  auth.LockedUntil = model.LockedUntil;

  try {
    return domain::user::ReconstructUserWithAuth(model.ID, model.SID, email, name, RoleFrom(model.Role), *status,
                                                 model.CreatedAt, model.UpdatedAt, model.Version, auth);
  } catch (...) {
    errors::Wrap("failed to reconstruct user entity");
  }
}

domain::user::UserPtr UserMapperImpl::ToEntity(const std::optional<models::UserModel>& model) const {
  // An absent row becomes a null pointer rather than an error, so callers have to test the result
  // before using it.
  if (!model) return nullptr;
  return ToEntity(*model);
}

models::UserModel UserMapperImpl::ToModel(const domain::user::User& user) const {
  models::UserModel m;
  m.ID = user.ID();
  m.SID = user.SID();
  m.Email = user.Email().String();
  m.Name = user.Name().String();
  m.Role = user.Role().String();
  m.Status = user.Status().String();
  m.Version = user.Version();
  m.CreatedAt = user.CreatedAt();
  m.UpdatedAt = user.UpdatedAt();

  const domain::user::UserAuthData auth = user.GetAuthData();
  m.PasswordHash = auth.PasswordHash;
  m.EmailVerified = auth.EmailVerified;
  m.EmailVerificationToken = auth.EmailVerificationToken;
  m.EmailVerificationExpiresAt = auth.EmailVerificationExpiresAt;
  m.PasswordResetToken = auth.PasswordResetToken;
  m.PasswordResetExpiresAt = auth.PasswordResetExpiresAt;
  m.LastPasswordChangeAt = auth.LastPasswordChangeAt;
  m.FailedLoginAttempts = auth.FailedLoginAttempts;
  m.LockedUntil = auth.LockedUntil;

  // For other statuses DeletedAt keeps the model's default. The marker is derived from the status
  // here and is not read back by ToEntity, so the status alone carries deletion into the domain.
  if (user.Status().IsDeleted()) m.DeletedAt = user.UpdatedAt();
  return m;
}

std::optional<models::UserModel> UserMapperImpl::ToModel(const domain::user::UserPtr& user) const {
  if (!user) return std::nullopt;
  return ToModel(*user);
}

std::vector<domain::user::UserPtr> UserMapperImpl::ToEntities(const std::vector<models::UserModel>& models) const {
  std::vector<domain::user::UserPtr> users;
  users.reserve(models.size());
  for (const auto& model : models) {
    domain::user::UserPtr user;
    try {
      // One bad row ends the whole batch and no partial list is returned. The messages nest, for
      // example "failed to map model ID 7: failed to create email value object: ...".
      user = ToEntity(model);
    } catch (...) {
      errors::Wrap("failed to map model ID " + std::to_string(model.ID));
    }
    if (user) users.push_back(std::move(user));
  }
  return users;
}

std::vector<models::UserModel> UserMapperImpl::ToModels(const std::vector<domain::user::UserPtr>& users) const {
  std::vector<models::UserModel> models;
  models.reserve(users.size());
  for (const auto& user : users) {
    // Skipped entries leave no gap, so positions in the result may not match positions in the
    // input.
    if (!user) continue;
    try {
      models.push_back(ToModel(*user));
    } catch (...) {
      errors::Wrap("failed to map entity ID " + std::to_string(user->ID()));
    }
  }
  return models;
}

std::vector<std::string_view> UserMapperImpl::ChangedColumns(const domain::user::UserChanges& changes) const {
  using domain::user::UserPart;
  struct PartColumns {
    UserPart part;
    std::vector<std::string_view> columns;
  };
  // The order of this table fixes the order of the output, whatever order the changes came in. A
  // part without an entry here would add no column of its own, so a new UserPart needs one. The
  // views point at string literals and stay valid after the call.
  static const PartColumns kParts[] = {
      {UserPart::Email, {"email"}},
      {UserPart::Name, {"name"}},
      {UserPart::Role, {"role"}},
      {UserPart::Status, {"status"}},
      {UserPart::Password, {"password_hash", "last_password_change_at"}},
      {UserPart::EmailVerification, {"email_verified", "email_verification_token", "email_verification_expires_at"}},
      {UserPart::PasswordReset, {"password_reset_token", "password_reset_expires_at"}},
      {UserPart::LoginFailures, {"failed_login_attempts", "locked_until"}},
  };
  std::vector<std::string_view> out;
  for (const auto& p : kParts) {
    if (changes.Has(p.part)) out.insert(out.end(), p.columns.begin(), p.columns.end());
  }
  // Added once, after all the parts. Changing status and password gives status, password_hash,
  // last_password_change_at, updated_at; no changes give an empty list.
  if (!changes.Empty()) out.emplace_back("updated_at");
  return out;
}

}  // namespace tavok::infrastructure::persistence::mappers
