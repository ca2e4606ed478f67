/*
 * Keeps the total of usage rows in step with their upload and download counts, and maps
 * subscription_usage_stats to its model.
 */
#include "internal/infrastructure/persistence/models/usage_models.hpp"

namespace tavok::infrastructure::persistence::models {

namespace db = shared::db;

void SubscriptionUsageStatsModel::BeforeCreate() {
  // With upload 300 and download 700, a total of 0 becomes 1000, while a total already set to 1200
  // stays.
  if (Total == 0) Total = Upload + Download;
}
// Unlike on create, a total set by the caller is overwritten, since the counts may have changed
// after the old total was worked out.
void SubscriptionUsageStatsModel::BeforeUpdate() { Total = Upload + Download; }

void SubscriptionUsageModel::BeforeCreate() {
  if (Total == 0) Total = Upload + Download;
}
// The sum is unsigned 64-bit and wraps round on overflow.
void SubscriptionUsageModel::BeforeUpdate() { Total = Upload + Download; }

// total is taken from its own member, so the Before methods must run before the row is written.
// The resource, granularity and period identify the row and stay fixed; an update changes the
// counts and updated_at.
const db::Columns<SubscriptionUsageStatsModel>& SubscriptionUsageStatsColumns() {
  using M = SubscriptionUsageStatsModel;
  static const db::Columns<M> columns(std::string(M::TableName()),
                                      {
                                          {"id", &M::ID, db::kReadOnly},
                                          {"sid", &M::SID, db::kInsert},
                                          {"subscription_id", &M::SubscriptionID, db::kInsert},
                                          {"resource_type", &M::ResourceType, db::kInsert},
                                          {"resource_id", &M::ResourceID, db::kInsert},
                                          {"upload", &M::Upload, db::kWrite},
                                          {"download", &M::Download, db::kWrite},
                                          {"total", &M::Total, db::kWrite},
                                          {"granularity", &M::Granularity, db::kInsert},
                                          {"period", &M::Period, db::kInsert},
                                          {"created_at", &M::CreatedAt, db::kInsert},
                                          {"updated_at", &M::UpdatedAt, db::kWrite},
                                      });
  return columns;
}

}  // namespace tavok::infrastructure::persistence::models
