/*
 * Maps the domain's OAuthAccount record straight to its table, with no separate row struct between
 * them. The list is built once from pointers to the record's members and handed out by reference.
 * Renaming a member of the domain type therefore breaks this list at compile time, while renaming
 * a column has to be done here by hand.
 */
#include "internal/infrastructure/persistence/models/oauth_account_model.hpp"

#include <string>

namespace tavok::infrastructure::persistence::models {

namespace db = shared::db;
using domain::user::OAuthAccount;

const db::Columns<OAuthAccount>& OAuthAccountColumns() {
  // created_at is kWrite here, unlike in the payment and plan lists, so the update writes it too.
  // A record assembled without its original CreatedAt would replace the stored creation time; load
  // the account before changing and saving it.
  static const db::Columns<OAuthAccount> columns(
      std::string(OAuthAccount::TableName()), {
                                                  {"id", &OAuthAccount::ID, db::kReadOnly},
                                                  {"user_id", &OAuthAccount::UserID, db::kWrite},
                                                  {"provider", &OAuthAccount::Provider, db::kWrite},
                                                  {"provider_user_id", &OAuthAccount::ProviderUserID, db::kWrite},
                                                  {"provider_email", &OAuthAccount::ProviderEmail, db::kWrite},
                                                  {"provider_username", &OAuthAccount::ProviderUsername, db::kWrite},
                                                  {"provider_avatar_url", &OAuthAccount::ProviderAvatarURL, db::kWrite},
                                                  {"raw_user_info", &OAuthAccount::RawUserInfo, db::kWrite},
                                                  {"last_login_at", &OAuthAccount::LastLoginAt, db::kWrite},
                                                  {"login_count", &OAuthAccount::LoginCount, db::kWrite},
                                                  {"created_at", &OAuthAccount::CreatedAt, db::kWrite},
                                                  {"updated_at", &OAuthAccount::UpdatedAt, db::kWrite},
                                              });
  return columns;
}

}  // namespace tavok::infrastructure::persistence::models
