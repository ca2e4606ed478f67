#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::user {

// A user's identity at an outside sign-in provider ("github" or "google").
// The pair (Provider, ProviderUserID) identifies it.
struct OAuthAccount {
  std::uint64_t ID = 0;  // assigned by the database
  std::uint64_t UserID = 0;
  std::string Provider;
  std::string ProviderUserID;
  std::string ProviderEmail;
  std::string ProviderUsername;
  std::string ProviderAvatarURL;
  std::optional<std::string> RawUserInfo;  // never filled by this system
  std::optional<::tavok::shared::Instant> LastLoginAt;
  std::uint64_t LoginCount = 0;
  ::tavok::shared::Instant CreatedAt;
  ::tavok::shared::Instant UpdatedAt;

  // One more sign-in through this account, now.
  void RecordLogin();

  static std::string_view TableName() { return "oauth_accounts"; }
};

// A newly linked account with one sign-in, now. Throws errors::Error "user ID
// is required", "provider is required" or "provider user ID is required".
OAuthAccount NewOAuthAccount(std::uint64_t user_id, std::string provider, std::string provider_user_id,
                             std::string provider_email);

}  // namespace tavok::domain::user
