#pragma once

#include <string>

#include "internal/domain/user/user.hpp"

namespace tavok::application::user {

// Field changes shared by the administrator update and the profile. Each
// throws the validation error "invalid email: ..." / "invalid name: ..."
// for a value the rules refuse, or "failed to update ...: ..." when the
// aggregate refuses it.
void ApplyEmail(domain::user::User& user, const std::string& text);
void ApplyName(domain::user::User& user, const std::string& text);

}  // namespace tavok::application::user
