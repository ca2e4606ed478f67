#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/domain/user/user.hpp"
#include "internal/infrastructure/persistence/models/user_model.hpp"

namespace tavok::infrastructure::persistence::mappers {

// Converts between the users table row and the User aggregate. Holds no
// state. Failures throw errors::Error naming the step, with the value
// object's reason inside.
class UserMapperImpl {
 public:
  // The user a row describes. An empty status reads as "pending", a role
  // other than "admin" and "user" as "user". The avatar, locale and
  // soft-delete marker stay behind. Throws "failed to create email value
  // object: ...", "failed to create name value object: ...", "failed to
  // create status value object: ..." or "failed to reconstruct user entity:
  // ...".
  domain::user::UserPtr ToEntity(const models::UserModel& model) const;
  // Nothing in, nothing out.
  domain::user::UserPtr ToEntity(const std::optional<models::UserModel>& model) const;

  // The row of a user; a user with status "deleted" carries its update time
  // as the soft-delete marker.
  models::UserModel ToModel(const domain::user::User& user) const;
  // Nothing in, nothing out.
  std::optional<models::UserModel> ToModel(const domain::user::UserPtr& user) const;

  // Maps each row in order; the first failure throws "failed to map model ID
  // <id>: ...".
  std::vector<domain::user::UserPtr> ToEntities(const std::vector<models::UserModel>& models) const;
  // Maps each user in order, skipping absent ones; the first failure throws
  // "failed to map entity ID <id>: ...".
  std::vector<models::UserModel> ToModels(const std::vector<domain::user::UserPtr>& users) const;

  // The columns that hold the changed parts, in the table's order, with
  // updated_at when anything changed; the version is the store's to raise.
  std::vector<std::string_view> ChangedColumns(const domain::user::UserChanges& changes) const;
};

}  // namespace tavok::infrastructure::persistence::mappers
