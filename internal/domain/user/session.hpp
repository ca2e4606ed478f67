#pragma once

#include <cstdint>
#include <string>

#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::user {

// One signed-in device of a user, tied to the access and refresh tokens
// issued at sign-in (kept only as SHA-256 hex).
struct Session {
  std::string ID;  // 64 lowercase hex characters from 32 random bytes
  std::uint64_t UserID = 0;
  std::string DeviceName;
  std::string DeviceType;
  std::string IPAddress;
  std::string UserAgent;
  std::string TokenHash;
  std::string RefreshTokenHash;
  ::tavok::shared::Instant ExpiresAt;
  ::tavok::shared::Instant LastActivityAt;
  ::tavok::shared::Instant CreatedAt;

  // Now is after ExpiresAt (at ExpiresAt itself the session still holds).
  bool IsExpired() const;
  // LastActivityAt = now.
  void UpdateActivity();
};

// A session with a fresh random id and empty token hashes. Throws
// errors::Error "user ID is required" or "failed to generate session ID:
// ...".
Session NewSession(std::uint64_t user_id, std::string device_name, std::string device_type, std::string ip_address,
                   std::string user_agent, ::tavok::shared::Instant expires_at);

}  // namespace tavok::domain::user
