/*
 * Maps the two Telegram binding tables, one for users and one for administrators, to their model
 * structs. Each entry ties a column name to a member and to a mode: id is left out of both the
 * insert and the update, sid and created_at go in with the insert alone, and the remaining columns
 * are written by both. The two maps follow the same pattern and differ in their notification
 * columns, so a change to the shared columns usually concerns both.
 */
#include "internal/infrastructure/persistence/models/telegram_binding_models.hpp"

namespace tavok::infrastructure::persistence::models {

namespace db = shared::db;

// user_id and telegram_user_id are writable, so an update can tie an existing row to another
// account while its sid stays the same. The two last-notify times are ordinary writable columns
// too: an update from a model loaded earlier can put an older time back.
const db::Columns<TelegramBindingModel>& TelegramBindingColumns() {
  using M = TelegramBindingModel;
  // Initialised once, on the first call; if several threads arrive together, the others wait until
  // the map is complete.
  static const db::Columns<M> columns(std::string(M::TableName()),
                                      {
                                          {"id", &M::ID, db::kReadOnly},
                                          {"sid", &M::SID, db::kInsert},
                                          {"user_id", &M::UserID, db::kWrite},
                                          {"telegram_user_id", &M::TelegramUserID, db::kWrite},
                                          {"telegram_username", &M::TelegramUsername, db::kWrite},
                                          {"notify_expiring", &M::NotifyExpiring, db::kWrite},
                                          {"notify_traffic", &M::NotifyTraffic, db::kWrite},
                                          {"expiring_days", &M::ExpiringDays, db::kWrite},
                                          {"traffic_threshold", &M::TrafficThreshold, db::kWrite},
                                          {"last_expiring_notify_at", &M::LastExpiringNotifyAt, db::kWrite},
                                          {"last_traffic_notify_at", &M::LastTrafficNotifyAt, db::kWrite},
                                          {"created_at", &M::CreatedAt, db::kInsert},
                                          {"updated_at", &M::UpdatedAt, db::kWrite},
                                      });
  return columns;
}

// Each kind of notice has its own flag column, while the last-sent times exist for the offline
// notices and the summaries only. A new kind of notice that must remember when it was last sent
// needs two entries here and two members in the model.
const db::Columns<AdminTelegramBindingModel>& AdminTelegramBindingColumns() {
  using M = AdminTelegramBindingModel;
  // The map lives as long as the program, so the reference stays valid after the call.
  static const db::Columns<M> columns(std::string(M::TableName()),
                                      {
                                          {"id", &M::ID, db::kReadOnly},
                                          {"sid", &M::SID, db::kInsert},
                                          {"user_id", &M::UserID, db::kWrite},
                                          {"telegram_user_id", &M::TelegramUserID, db::kWrite},
                                          {"telegram_username", &M::TelegramUsername, db::kWrite},
                                          {"notify_node_offline", &M::NotifyNodeOffline, db::kWrite},
                                          {"notify_agent_offline", &M::NotifyAgentOffline, db::kWrite},
                                          {"notify_new_user", &M::NotifyNewUser, db::kWrite},
                                          {"notify_payment_success", &M::NotifyPaymentSuccess, db::kWrite},
                                          {"notify_daily_summary", &M::NotifyDailySummary, db::kWrite},
                                          {"notify_weekly_summary", &M::NotifyWeeklySummary, db::kWrite},
                                          {"offline_threshold_minutes", &M::OfflineThresholdMinutes, db::kWrite},
                                          {"last_node_offline_notify_at", &M::LastNodeOfflineNotifyAt, db::kWrite},
                                          {"last_agent_offline_notify_at", &M::LastAgentOfflineNotifyAt, db::kWrite},
                                          {"last_daily_summary_at", &M::LastDailySummaryAt, db::kWrite},
                                          {"last_weekly_summary_at", &M::LastWeeklySummaryAt, db::kWrite},
                                          {"created_at", &M::CreatedAt, db::kInsert},
                                          {"updated_at", &M::UpdatedAt, db::kWrite},
                                      });
  return columns;
}

}  // namespace tavok::infrastructure::persistence::models
