/*
 * Checks the length of the two signing secrets and throws at the first that is too short.
 */
#include "internal/interfaces/cli/server/secrets_check.hpp"

#include <string>

#include "internal/shared/config/config.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::interfaces::cli::server {

namespace {

void RequireLength(const std::string& secret, std::size_t min, const char* key, const char* variable) {
  // Counts bytes, not characters: with a minimum of 32, 31 bytes throw and 32 pass.
  if (secret.size() < min) {
    // Names the key and variable but leaves out the secret's value.
    throw shared::errors::Error(std::string(key) + " must be set to at least " + std::to_string(min) + " bytes (" +
                                variable + ")");
  }
}

}  // namespace

void ValidateSecrets(const shared::config::Config& cfg) {
  RequireLength(cfg.Auth.JWT.Secret, kMinJWTSecretBytes, "auth.jwt.secret", "TAVOK_AUTH_JWT_SECRET");
  RequireLength(cfg.Forward.TokenSigningSecret, kMinForwardTokenSecretBytes, "forward.token_signing_secret",
                "TAVOK_FORWARD_TOKEN_SIGNING_SECRET");
}

}  // namespace tavok::interfaces::cli::server
