/*
 * Provides the insert defaults of a resource group and the column list that ties its model to the
 * table. BeforeCreate runs on a new group before the insert; later saves go through the same list
 * without it.
 */
#include "internal/infrastructure/persistence/models/resource_group_model.hpp"

namespace tavok::infrastructure::persistence::models {

namespace db = shared::db;

// Values the caller has set are kept, so a group created with status "inactive" stays so and only
// gets its version.
void ResourceGroupModel::BeforeCreate() {
  if (Status.empty()) Status = "active";
  if (Version == 0) Version = 1;
}

const db::Columns<ResourceGroupModel>& ResourceGroupColumns() {
  using M = ResourceGroupModel;
  // plan_id is kWrite, so saving a group can move it to another plan, whereas a price's plan is
  // fixed. deleted_at is only read, so changing DeletedAt in memory has no effect on a save.
  static const db::Columns<M> columns(std::string(M::TableName()), {
                                                                       {"id", &M::ID, db::kReadOnly},
                                                                       {"sid", &M::SID, db::kInsert},
                                                                       {"name", &M::Name, db::kWrite},
                                                                       {"plan_id", &M::PlanID, db::kWrite},
                                                                       {"description", &M::Description, db::kWrite},
                                                                       {"status", &M::Status, db::kWrite},
                                                                       {"created_at", &M::CreatedAt, db::kInsert},
                                                                       {"updated_at", &M::UpdatedAt, db::kWrite},
                                                                       {"deleted_at", &M::DeletedAt, db::kReadOnly},
                                                                       {"version", &M::Version, db::kWrite},
                                                                   });
  return columns;
}

}  // namespace tavok::infrastructure::persistence::models
