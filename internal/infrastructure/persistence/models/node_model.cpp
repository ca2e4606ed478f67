/*
 * Binds each mapped column of the nodes table to the NodeModel field that holds it, and marks
 * which statements may write it. kWrite columns go into both the insert and the update, kInsert
 * columns into the insert alone, and kReadOnly columns into neither. The list holds no row data;
 * it is built once and shared by every caller. Defaults are not applied here, so
 * NodeModel::BeforeCreate has to run on a new row first.
 */
#include "internal/infrastructure/persistence/models/node_model.hpp"

namespace tavok::infrastructure::persistence::models {

namespace db = shared::db;

// A field added to NodeModel is not stored until it has an entry here, and its mark decides
// whether a later save can change it. Instants should already be cut with ToStoredNodeTime:
// 12.3456 s becomes 12.345 s, and without the cut the value in memory would differ from the one
// read back.
const db::Columns<NodeModel>& NodeColumns() {
  // The marks keep a save from undoing agent reports. If a node is loaded with agent version
  // "1.0", the stored value then becomes "1.1" and the loaded copy is saved, the update leaves
  // "1.1" alone because agent_version is kInsert. Changing it to kWrite would put "1.0" back.
  // TableName returns a string_view, which converts to std::string only explicitly.
  static const db::Columns<NodeModel> columns(std::string(NodeModel::TableName()),
                                              {
                                                  {"id", &NodeModel::ID, db::kReadOnly},
                                                  {"sid", &NodeModel::SID, db::kInsert},
                                                  {"name", &NodeModel::Name, db::kWrite},
                                                  {"server_address", &NodeModel::ServerAddress, db::kWrite},
                                                  {"agent_port", &NodeModel::AgentPort, db::kWrite},
                                                  {"subscription_port", &NodeModel::SubscriptionPort, db::kWrite},
                                                  {"protocol", &NodeModel::Protocol, db::kWrite},
                                                  {"status", &NodeModel::Status, db::kWrite},
                                                  {"group_ids", &NodeModel::GroupIDs, db::kWrite},
                                                  {"user_id", &NodeModel::UserID, db::kInsert},
                                                  {"region", &NodeModel::Region, db::kWrite},
                                                  {"tags", &NodeModel::Tags, db::kWrite},
                                                  {"sort_order", &NodeModel::SortOrder, db::kWrite},
                                                  {"mute_notification", &NodeModel::MuteNotification, db::kWrite},
                                                  {"maintenance_reason", &NodeModel::MaintenanceReason, db::kWrite},
                                                  {"route_config", &NodeModel::RouteConfig, db::kWrite},
                                                  {"token_hash", &NodeModel::TokenHash, db::kWrite},
                                                  {"api_token", &NodeModel::APIToken, db::kWrite},
                                                  {"last_seen_at", &NodeModel::LastSeenAt, db::kReadOnly},
                                                  {"public_ipv4", &NodeModel::PublicIPv4, db::kReadOnly},
                                                  {"public_ipv6", &NodeModel::PublicIPv6, db::kReadOnly},
                                                  {"agent_version", &NodeModel::AgentVersion, db::kInsert},
                                                  {"platform", &NodeModel::Platform, db::kInsert},
                                                  {"arch", &NodeModel::Arch, db::kInsert},
                                                  {"version", &NodeModel::Version, db::kWrite},
                                                  {"created_at", &NodeModel::CreatedAt, db::kInsert},
                                                  {"updated_at", &NodeModel::UpdatedAt, db::kWrite},
                                              });
  return columns;
}

}  // namespace tavok::infrastructure::persistence::models
