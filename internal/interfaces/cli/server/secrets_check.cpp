#include "internal/interfaces/cli/server/secrets_check.hpp"

#include <string>

#include "internal/shared/config/config.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::interfaces::cli::server {

void ValidateSecrets(const shared::config::Config& cfg) {
  const std::string& secret = cfg.Auth.JWT.Secret;
  if (secret.size() < kMinJWTSecretBytes) {
    throw shared::errors::Error("auth.jwt.secret must be set to at least " + std::to_string(kMinJWTSecretBytes) +
                                " bytes (TAVOK_AUTH_JWT_SECRET)");
  }
}

}  // namespace tavok::interfaces::cli::server
