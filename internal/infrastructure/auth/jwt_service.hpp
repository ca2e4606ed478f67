#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavok::shared::config {
struct JWTConfig;
}

namespace tavok::infrastructure::auth {

// The payload of an access or refresh token. Times are whole seconds since
// 1970 UTC.
struct Claims {
  std::string UserUUID;                   // user_uuid: the user's public id
  std::string SessionID;                  // session_id
  std::string Role;                       // role at the time the pair was issued
  std::string TokenType;                  // token_type: "access" or "refresh"
  std::optional<std::int64_t> ExpiresAt;  // exp
  std::optional<std::int64_t> NotBefore;  // nbf
  std::optional<std::int64_t> IssuedAt;   // iat
};

struct TokenPair {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;  // seconds the access token lives
};

// Issues and checks the HS256 bearer tokens of the API. Immutable after
// construction and safe to share between threads.
//
// The compact JWS form is written here rather than through a JWT library:
// the payload's bytes are fixed (key order, integer times, string escapes),
// tokens made in the same second with the same claims must be identical, and
// the checks must be strict (HMAC algorithms only, no leeway). That is a few
// dozen lines over OpenSSL's HMAC, with nothing to configure away.
class JWTService {
 public:
  // Durations are taken as configured, without bounds.
  JWTService(std::string secret, std::int64_t access_exp_minutes, std::int64_t refresh_exp_days);

  static JWTService NewJWTService(const ::tavok::shared::config::JWTConfig& config);

  // An access and a refresh token for one session, both issued now. Throws
  // errors::Error "failed to sign access token: ..." or "failed to sign
  // refresh token: ...".
  TokenPair Generate(std::string_view user_sid, std::string_view session_id, std::string_view role) const;

  // The claims of a token signed under the secret with HS256, HS384 or HS512
  // whose exp (when present) has not been reached and whose nbf (when
  // present) has. Throws errors::Error "failed to parse token: <reason>",
  // also for a token over 4096 bytes (not decoded at all) and for a header
  // or claims nested deeper than untrusted JSON may be. The token type is
  // the caller's to check.
  Claims Verify(std::string_view token) const;

  // A new access token for the session of a refresh token. Throws
  // errors::Error "invalid refresh token: ...", "token is not a refresh
  // token" or "failed to sign new access token: ...".
  std::string Refresh(std::string_view refresh_token) const;

  std::int64_t AccessExpMinutes() const { return access_exp_minutes_; }
  std::int64_t RefreshExpDays() const { return refresh_exp_days_; }

 private:
  std::string Sign(const Claims& claims) const;

  std::string secret_;
  std::int64_t access_exp_minutes_;
  std::int64_t refresh_exp_days_;
};

}  // namespace tavok::infrastructure::auth
