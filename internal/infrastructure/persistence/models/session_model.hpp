#pragma once

#include "internal/domain/user/session.hpp"
#include "internal/shared/db/columns.hpp"

namespace tavok::infrastructure::persistence::models {

// The columns of the sessions table, stored from the domain record as it
// is. The insert writes every column, the update every column but id.
const shared::db::Columns<domain::user::Session>& SessionColumns();

}  // namespace tavok::infrastructure::persistence::models
