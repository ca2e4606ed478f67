#pragma once

#include <memory>

#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::config {
struct Config;
}
namespace tavok::application::user {
class AdminGrantLock;
}
namespace tavok::domain::user {
class Repository;
class PasswordHasher;
}  // namespace tavok::domain::user

namespace tavok::interfaces::cli::server {

// Creates the first administrator from the admin section: an active account
// with role "admin" and the configured password. Does nothing when the
// e-mail or the password is not configured, or when an account with that
// e-mail exists (that account keeps its role, status and password). Throws
// errors::Error naming the failed step ("invalid admin password: ...",
// "failed to save admin user: ...", ...); the caller logs it and starts
// anyway. log: null for the process logger. lock: where the processes that
// start together take turns, held from the look-up to the insert so that
// the later one finds the account (the first-administrator decision's);
// null seeds without.
void SeedAdminUser(const shared::config::Config& cfg, domain::user::Repository& users,
                   const domain::user::PasswordHasher& hasher, shared::logger::LoggerPtr log,
                   const std::shared_ptr<application::user::AdminGrantLock>& lock = nullptr);

}  // namespace tavok::interfaces::cli::server
