#pragma once

#include "internal/domain/user/oauth_account.hpp"
#include "internal/shared/db/columns.hpp"

namespace tavok::infrastructure::persistence::models {

// The columns of the oauth_accounts table, stored from the domain record as
// it is. The insert and the update write every column but id.
const shared::db::Columns<domain::user::OAuthAccount>& OAuthAccountColumns();

}  // namespace tavok::infrastructure::persistence::models
