#include "internal/application/user/usecases/user_fields.hpp"

#include <exception>
#include <optional>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
namespace vo = domain::user::valueobjects;
}  // namespace

void ApplyEmail(domain::user::User& user, const std::string& text) {
  std::optional<vo::Email> email;
  try {
    email = vo::NewEmail(text);
  } catch (const std::exception& e) {
    throw errors::NewValidationError(std::string("invalid email: ") + e.what());
  }
  try {
    user.UpdateEmail(email);
  } catch (...) {
    errors::Wrap("failed to update email");
  }
}

void ApplyName(domain::user::User& user, const std::string& text) {
  std::optional<vo::Name> name;
  try {
    name = vo::NewName(text);
  } catch (const std::exception& e) {
    throw errors::NewValidationError(std::string("invalid name: ") + e.what());
  }
  try {
    user.UpdateName(name);
  } catch (...) {
    errors::Wrap("failed to update name");
  }
}

}  // namespace tavok::application::user
