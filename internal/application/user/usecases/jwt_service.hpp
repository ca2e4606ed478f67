#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/shared/authorization/user_role.hpp"

namespace tavok::application::user {

// An access and a refresh token issued together for one session.
struct TokenPair {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;  // seconds the access token lives
};

// The bearer tokens as the sign-in use cases need them. Implementations are
// immutable and safe to share between threads.
class JWTService {
 public:
  virtual ~JWTService() = default;

  // A pair for the session, carrying the user's public id and role. Throws
  // when signing fails.
  virtual TokenPair Generate(std::string_view user_sid, std::string_view session_id,
                             const shared::authorization::UserRole& role) = 0;

  // A new access token for the session a refresh token names. The role is
  // the caller's: it comes from the stored user, so a role taken away since
  // sign-in is gone from the next access token. Throws "invalid refresh
  // token: ..." for a token that does not verify, "token is not a refresh
  // token" for any other kind, or a signing failure.
  virtual std::string Refresh(std::string_view refresh_token, const shared::authorization::UserRole& role) = 0;

  // Seconds an access token lives.
  virtual std::int64_t AccessTokenExpiresIn() const = 0;
};

}  // namespace tavok::application::user
