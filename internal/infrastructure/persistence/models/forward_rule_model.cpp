/*
 * Supplies the insert defaults of a forwarding rule's row and the mapping from its members to
 * table columns. The defaults act on the struct alone, so they have to be applied before the row
 * is inserted to reach the table. The column list then decides which members an insert and an
 * update write.
 */
#include "internal/infrastructure/persistence/models/forward_rule_model.hpp"

namespace tavok::infrastructure::persistence::models {

namespace db = shared::db;

// Only empty texts are filled, so a chosen value is kept and a second call changes nothing: an
// empty status with protocol "udp" becomes "disabled" and stays "udp". Other values are not
// checked, and TunnelType gets no default, so it may stay empty.
void ForwardRuleModel::BeforeCreate() {
  if (Status.empty()) Status = "disabled";
  if (Protocol.empty()) Protocol = "tcp";
  if (RuleType.empty()) RuleType = "direct";
  if (IPVersion.empty()) IPVersion = "auto";
}

const db::Columns<ForwardRuleModel>& ForwardRuleColumns() {
  using M = ForwardRuleModel;
  // Built once on first use and shared from then on. The byte counters are kInsert because a
  // settings update would otherwise write back the totals held in a row loaded earlier and lose
  // traffic counted since. For the same reason setting DeletedAt on a loaded row and updating it
  // has no effect on the table. status and switched_off_with_subscription are both kWrite, so one
  // update can store them together.
  static const db::Columns<M> columns(
      std::string(M::TableName()), {
                                       {"id", &M::ID, db::kReadOnly},
                                       {"sid", &M::SID, db::kInsert},
                                       {"agent_id", &M::AgentID, db::kWrite},
                                       {"user_id", &M::UserID, db::kInsert},
                                       {"subscription_id", &M::SubscriptionID, db::kWrite},
                                       {"rule_type", &M::RuleType, db::kWrite},
                                       {"exit_agent_id", &M::ExitAgentID, db::kWrite},
                                       {"chain_agent_ids", &M::ChainAgentIDs, db::kWrite},
                                       {"chain_port_config", &M::ChainPortConfig, db::kWrite},
                                       {"tunnel_hops", &M::TunnelHops, db::kWrite},
                                       {"tunnel_type", &M::TunnelType, db::kWrite},
                                       {"name", &M::Name, db::kWrite},
                                       {"listen_port", &M::ListenPort, db::kWrite},
                                       {"target_address", &M::TargetAddress, db::kWrite},
                                       {"target_port", &M::TargetPort, db::kWrite},
                                       {"target_node_id", &M::TargetNodeID, db::kWrite},
                                       {"bind_ip", &M::BindIP, db::kWrite},
                                       {"ip_version", &M::IPVersion, db::kWrite},
                                       {"protocol", &M::Protocol, db::kWrite},
                                       {"status", &M::Status, db::kWrite},
                                       {"switched_off_with_subscription", &M::SwitchedOffWithSubscription, db::kWrite},
                                       {"remark", &M::Remark, db::kWrite},
                                       {"upload_bytes", &M::UploadBytes, db::kInsert},
                                       {"download_bytes", &M::DownloadBytes, db::kInsert},
                                       {"traffic_multiplier", &M::TrafficMultiplier, db::kWrite},
                                       {"sort_order", &M::SortOrder, db::kWrite},
                                       {"group_ids", &M::GroupIDs, db::kWrite},
                                       {"created_at", &M::CreatedAt, db::kInsert},
                                       {"updated_at", &M::UpdatedAt, db::kWrite},
                                       {"deleted_at", &M::DeletedAt, db::kInsert},
                                   });
  return columns;
}

}  // namespace tavok::infrastructure::persistence::models
