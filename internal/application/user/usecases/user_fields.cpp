/*
 * Turns raw text into a checked e-mail or name and sets it on a user in memory; saving is left to
 * the caller. Both functions build the value object first, so text that is refused leaves the user
 * untouched.
 */
#include "internal/application/user/usecases/user_fields.hpp"

#include <exception>
#include <optional>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/unicode_text.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::application::user {

namespace {
namespace errors = shared::errors;
namespace vo = domain::user::valueobjects;
}  // namespace

void ApplyEmail(domain::user::User& user, const std::string& text) {
  const vo::Email email =
      errors::WrapErrors(errors::NewValidationError("invalid email: %w"), [&] { return vo::NewEmail(text); });
  errors::WrapErrors("failed to update email", [&] { user.UpdateEmail(email); });
}

void ApplyName(domain::user::User& user, const std::string& text) {
  // The name is stored trimmed, so the rule judges it so.
  shared::utils::CheckChangedText(shared::utils::TextRule::Name, "name",
                                  std::string(shared::utils::unicode::TrimSpace(text)), user.Name().String());
  // NewName gets the text as it was sent: the trimmed copy above serves the rule check only.
  const vo::Name name =
      errors::WrapErrors(errors::NewValidationError("invalid name: %w"), [&] { return vo::NewName(text); });
  errors::WrapErrors("failed to update name", [&] { user.UpdateName(name); });
}

}  // namespace tavok::application::user
