/*
 * Maps the subscriptions and subscription_tokens tables to their model structs, one entry for each
 * mapped column: the column name, the member that holds its value and a mode. The mode decides
 * which statements write the column: kReadOnly neither the insert nor the update, kInsert the
 * insert alone, kWrite both. Each function hands out one shared map for its table. A new column
 * needs a member in the struct as well as an entry here, with the mode chosen by whether the value
 * may change later.
 */
#include "internal/infrastructure/persistence/models/subscription_model.hpp"

namespace tavok::infrastructure::persistence::models {

namespace db = shared::db;

// The entries point at the plain members, so BeforeCreate has to run before an insert: without it
// a fresh model would go in with version 0 and an empty subject type. deleted_at is read-only, so
// setting DeletedAt on a model reaches the table through neither statement.
const db::Columns<SubscriptionModel>& SubscriptionColumns() {
  using M = SubscriptionModel;
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // returned reference.
  static const db::Columns<M> columns(std::string(M::TableName()),
                                      {
                                          {"id", &M::ID, db::kReadOnly},
                                          {"sid", &M::SID, db::kInsert},
                                          {"uuid", &M::UUID, db::kInsert},
                                          {"link_token", &M::LinkToken, db::kWrite},
                                          {"user_id", &M::UserID, db::kWrite},
                                          {"subject_type", &M::SubjectType, db::kInsert},
                                          {"subject_id", &M::SubjectID, db::kInsert},
                                          {"plan_id", &M::PlanID, db::kWrite},
                                          {"status", &M::Status, db::kWrite},
                                          {"start_date", &M::StartDate, db::kWrite},
                                          {"end_date", &M::EndDate, db::kWrite},
                                          {"auto_renew", &M::AutoRenew, db::kWrite},
                                          {"current_period_start", &M::CurrentPeriodStart, db::kWrite},
                                          {"current_period_end", &M::CurrentPeriodEnd, db::kWrite},
                                          {"cancelled_at", &M::CancelledAt, db::kWrite},
                                          {"cancel_reason", &M::CancelReason, db::kWrite},
                                          {"metadata", &M::Metadata, db::kWrite},
                                          {"version", &M::Version, db::kWrite},
                                          {"created_at", &M::CreatedAt, db::kInsert},
                                          {"updated_at", &M::UpdatedAt, db::kWrite},
                                          {"deleted_at", &M::DeletedAt, db::kReadOnly},
                                      });
  return columns;
}

// The hash and prefix are fixed when the row is inserted, as is the subscription it belongs to.
// Setting a new TokenHash on a loaded model and updating the row therefore leaves the old hash
// stored; a different token needs a new row.
const db::Columns<SubscriptionTokenModel>& SubscriptionTokenColumns() {
  using M = SubscriptionTokenModel;
  // TableName gives a string_view, which becomes a std::string only by an explicit conversion.
  static const db::Columns<M> columns(std::string(M::TableName()),
                                      {
                                          {"id", &M::ID, db::kReadOnly},
                                          {"sid", &M::SID, db::kInsert},
                                          {"subscription_id", &M::SubscriptionID, db::kInsert},
                                          {"name", &M::Name, db::kWrite},
                                          {"token_hash", &M::TokenHash, db::kInsert},
                                          {"prefix", &M::Prefix, db::kInsert},
                                          {"scope", &M::Scope, db::kWrite},
                                          {"expires_at", &M::ExpiresAt, db::kWrite},
                                          {"last_used_at", &M::LastUsedAt, db::kWrite},
                                          {"last_used_ip", &M::LastUsedIP, db::kWrite},
                                          {"usage_count", &M::UsageCount, db::kWrite},
                                          {"is_active", &M::IsActive, db::kWrite},
                                          {"created_at", &M::CreatedAt, db::kInsert},
                                          {"revoked_at", &M::RevokedAt, db::kWrite},
                                      });
  return columns;
}

}  // namespace tavok::infrastructure::persistence::models
