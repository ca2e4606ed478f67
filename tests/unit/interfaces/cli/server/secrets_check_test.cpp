#include "internal/interfaces/cli/server/secrets_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/shared/config/config.hpp"

namespace tavok::interfaces::cli::server {
namespace {

TEST(ValidateSecretsTest, RefusesSigningKeysShorterThan32Bytes) {
  struct Case {
    const char* name;
    std::string secret;
    bool accepted;
  };
  const Case cases[] = {
      {"unset", "", false},
      {"31 bytes", std::string(31, 'k'), false},
      {"32 bytes", std::string(32, 'k'), true},
      {"64 hex characters", std::string(64, 'f'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared::config::Config cfg;
    cfg.Auth.JWT.Secret = c.secret;
    if (c.accepted) {
      EXPECT_NO_THROW(ValidateSecrets(cfg));
      continue;
    }
    try {
      ValidateSecrets(cfg);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "auth.jwt.secret must be set to at least 32 bytes (TAVOK_AUTH_JWT_SECRET)");
    }
  }
}

}  // namespace
}  // namespace tavok::interfaces::cli::server
