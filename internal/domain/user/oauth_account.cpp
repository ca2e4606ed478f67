/*
 * Builds the record that links a user to an outside sign-in identity and counts later sign-ins on
 * it in memory. Nothing here writes to storage.
 */
#include "internal/domain/user/oauth_account.hpp"

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::domain::user {

// The id stays 0 until the store assigns one, and the provider's username and avatar are left
// empty for the caller to fill.
OAuthAccount NewOAuthAccount(std::uint64_t user_id, std::string provider, std::string provider_user_id,
                             std::string provider_email) {
  if (user_id == 0) throw ::tavok::shared::errors::Error("user ID is required");
  if (provider.empty()) throw ::tavok::shared::errors::Error("provider is required");
  if (provider_user_id.empty()) throw ::tavok::shared::errors::Error("provider user ID is required");
  // One clock reading serves the three times, so a new account has them exactly equal.
  const ::tavok::shared::Instant now = ::tavok::shared::biztime::NowUTC();
  OAuthAccount account;
  account.UserID = user_id;
  account.Provider = std::move(provider);
  account.ProviderUserID = std::move(provider_user_id);
  account.ProviderEmail = std::move(provider_email);
  account.LastLoginAt = now;
  account.LoginCount = 1;
  account.CreatedAt = now;
  account.UpdatedAt = now;
  return account;
}

void OAuthAccount::RecordLogin() {
  const ::tavok::shared::Instant now = ::tavok::shared::biztime::NowUTC();
  ++LoginCount;
  LastLoginAt = now;
  UpdatedAt = now;
}

}  // namespace tavok::domain::user
