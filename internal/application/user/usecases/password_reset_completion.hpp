#pragma once

#include "internal/application/user/usecases/email_service.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/domain/user/user.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {

// What every completed password reset does once the aggregate holds the new
// hash: end every session of the account (a failure only warns), store the
// user (throws "failed to update user: ..."), and tell the stored address
// (a failure only warns; no mail service, no mail).
void CompletePasswordReset(const shared::Context& ctx, domain::user::User& user, domain::user::Repository& users,
                           domain::user::SessionRepository& sessions, EmailService* email,
                           shared::logger::Interface& logger);

}  // namespace tavok::application::user
