/*
 * Creates session records for signed-in devices and answers their time questions from the UTC
 * clock. The token hashes are not set here, so the caller fills them before storing the session.
 */
#include "internal/domain/user/session.hpp"

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::domain::user {

namespace {
constexpr std::size_t kSessionIDBytes = 32;
}

Session NewSession(std::uint64_t user_id, std::string device_name, std::string device_type, std::string ip_address,
                   std::string user_agent, ::tavok::shared::Instant expires_at) {
  // The expiry is not compared with the clock: a past instant yields a session that is expired
  // from the start.
  if (user_id == 0) throw ::tavok::shared::errors::Error("user ID is required");
  std::string id;
  try {
    // Each random byte becomes two hex characters, so 32 bytes give an id of 64.
    id = ::tavok::shared::utils::RandomHex(kSessionIDBytes);
  } catch (...) {
    ::tavok::shared::errors::Wrap("failed to generate session ID");
  }
  const ::tavok::shared::Instant now = ::tavok::shared::biztime::NowUTC();
  Session session;
  session.ID = std::move(id);
  session.UserID = user_id;
  session.DeviceName = std::move(device_name);
  session.DeviceType = std::move(device_type);
  session.IPAddress = std::move(ip_address);
  session.UserAgent = std::move(user_agent);
  session.ExpiresAt = expires_at;
  session.LastActivityAt = now;
  session.CreatedAt = now;
  return session;
}

// The comparison is strict, so the session lasts through the instant ExpiresAt itself.
bool Session::IsExpired() const { return ::tavok::shared::biztime::NowUTC() > ExpiresAt; }

void Session::UpdateActivity() { LastActivityAt = ::tavok::shared::biztime::NowUTC(); }

}  // namespace tavok::domain::user
