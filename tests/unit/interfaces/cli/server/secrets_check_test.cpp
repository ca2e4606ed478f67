/*
 * Runs ValidateSecrets over pairs of signing keys and compares the exact message of the exception
 * it throws. Both keys need at least 32 bytes, and the message names the setting and its
 * environment variable.
 */
#include "internal/interfaces/cli/server/secrets_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/shared/config/config.hpp"

namespace tavok::interfaces::cli::server {
namespace {

TEST(ValidateSecretsTest, RefusesSigningKeysShorterThan32Bytes) {
  const std::string good(32, 'k');
  struct Case {
    const char* name;
    std::string jwt;
    std::string forward;
    std::string error;  // empty: accepted
  };
  const std::string jwt_error = "auth.jwt.secret must be set to at least 32 bytes (TAVOK_AUTH_JWT_SECRET)";
  const std::string forward_error =
      "forward.token_signing_secret must be set to at least 32 bytes (TAVOK_FORWARD_TOKEN_SIGNING_SECRET)";
  // The lengths 31 and 32 pin the bound from both sides. With both keys empty only the JWT message
  // comes, so that key is checked first.
  const Case cases[] = {
      {"both 32 bytes", good, good, ""},
      {"64 hex characters", std::string(64, 'f'), std::string(64, 'f'), ""},
      {"jwt unset", "", good, jwt_error},
      {"jwt 31 bytes", std::string(31, 'k'), good, jwt_error},
      {"jwt named first", "", "", jwt_error},
      {"forward unset", good, "", forward_error},
      {"forward 31 bytes", good, std::string(31, 'k'), forward_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared::config::Config cfg;
    cfg.Auth.JWT.Secret = c.jwt;
    cfg.Forward.TokenSigningSecret = c.forward;
    if (c.error.empty()) {
      EXPECT_NO_THROW(ValidateSecrets(cfg));
      continue;
    }
    try {
      ValidateSecrets(cfg);
      // Reached only when nothing was thrown; ADD_FAILURE records the failure and the loop goes on
      // to the next row.
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace tavok::interfaces::cli::server
