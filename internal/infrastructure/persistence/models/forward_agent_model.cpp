/*
 * Describes how each column of the forward agents table maps to a member of its row struct and
 * which statements may write it. The list is built once and shared by every caller.
 */
#include "internal/infrastructure/persistence/models/forward_agent_model.hpp"

namespace tavok::infrastructure::persistence::models {

namespace db = shared::db;

const db::Columns<ForwardAgentModel>& ForwardAgentColumns() {
  using M = ForwardAgentModel;
  // A local static is built on the first call, safely across threads, and the returned reference
  // stays valid afterwards. kReadOnly columns are left out of writes, kInsert ones are written
  // only when the row is created, and kWrite ones by updates too. Since the facts agents report
  // are kInsert, saving an agent loaded earlier cannot put back an old last_seen_at. Each name
  // must sit beside its own member: swapping two members of the same type, such as TokenHash and
  // TokenNonce, still compiles.
  static const db::Columns<M> columns(std::string(M::TableName()),
                                      {
                                          {"id", &M::ID, db::kReadOnly},
                                          {"sid", &M::SID, db::kInsert},
                                          {"name", &M::Name, db::kWrite},
                                          {"token_hash", &M::TokenHash, db::kWrite},
                                          {"token_nonce", &M::TokenNonce, db::kWrite},
                                          {"public_address", &M::PublicAddress, db::kWrite},
                                          {"tunnel_address", &M::TunnelAddress, db::kWrite},
                                          {"status", &M::Status, db::kWrite},
                                          {"remark", &M::Remark, db::kWrite},
                                          {"group_id", &M::GroupID, db::kWrite},
                                          {"agent_version", &M::AgentVersion, db::kInsert},
                                          {"platform", &M::Platform, db::kInsert},
                                          {"arch", &M::Arch, db::kInsert},
                                          {"allowed_port_range", &M::AllowedPortRange, db::kWrite},
                                          {"blocked_protocols", &M::BlockedProtocols, db::kWrite},
                                          {"sort_order", &M::SortOrder, db::kWrite},
                                          {"mute_notification", &M::MuteNotification, db::kWrite},
                                          {"last_seen_at", &M::LastSeenAt, db::kInsert},
                                          {"created_at", &M::CreatedAt, db::kInsert},
                                          {"updated_at", &M::UpdatedAt, db::kWrite},
                                      });
  return columns;
}

}  // namespace tavok::infrastructure::persistence::models
