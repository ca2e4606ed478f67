/*
 * Builds the column lists of the protocol configuration tables, one for each protocol. A shared
 * template puts the common id, node and timestamp columns around the settings that each function
 * passes in, so the rules for those common columns live in one place. Each function keeps its
 * finished list in a local static, built on the first call and returned by reference afterwards.
 */
#include "internal/infrastructure/persistence/models/node_config_models.hpp"

namespace tavok::infrastructure::persistence::models {

namespace db = shared::db;

namespace {

// The columns every configuration table has, around its own settings.
template <typename M>
db::Columns<M> ConfigColumns(std::initializer_list<db::Column<M>> settings) {
  // For a member inherited from a base, &M::ID has the type of a pointer into that base; the casts
  // turn it into a pointer into M, which Column<M> is declared for. node_id is written only on
  // insert, so an update cannot move a configuration to another node.
  std::vector<db::Column<M>> all{
      {"id", static_cast<std::uint64_t M::*>(&M::ID), db::kReadOnly},
      {"node_id", static_cast<std::uint64_t M::*>(&M::NodeID), db::kInsert},
  };
  // The settings keep the order in which they were passed and land between node_id and created_at.
  all.insert(all.end(), settings.begin(), settings.end());
  all.push_back({"created_at", static_cast<shared::Instant M::*>(&M::CreatedAt), db::kInsert});
  all.push_back({"updated_at", static_cast<shared::Instant M::*>(&M::UpdatedAt), db::kWrite});
  // Read but not written through this list, unlike in forward_rules, where the insert writes it.
  all.push_back({"deleted_at", static_cast<std::optional<shared::Instant> M::*>(&M::DeletedAt), db::kReadOnly});
  return db::Columns<M>(std::string(M::TableName()), all);
}

}  // namespace

const db::Columns<ShadowsocksConfigModel>& ShadowsocksConfigColumns() {
  using M = ShadowsocksConfigModel;
  // Settings name no write mode and so take the default of Column. A new setting needs only a line
  // here and a member in the model, beside the table column itself.
  static const auto columns = ConfigColumns<M>({
      {"encryption_method", &M::EncryptionMethod},
      {"plugin", &M::Plugin},
      {"plugin_opts", &M::PluginOpts},
  });
  return columns;
}

const db::Columns<TrojanConfigModel>& TrojanConfigColumns() {
  using M = TrojanConfigModel;
  static const auto columns = ConfigColumns<M>({
      {"transport_protocol", &M::TransportProtocol},
      {"host", &M::Host},
      {"path", &M::Path},
      {"sni", &M::SNI},
      {"allow_insecure", &M::AllowInsecure},
  });
  return columns;
}

const db::Columns<VLESSConfigModel>& VLESSConfigColumns() {
  using M = VLESSConfigModel;
  // Options of different transports and security kinds share one flat row, and nothing here checks
  // which of them belong together.
  static const auto columns = ConfigColumns<M>({
      {"transport_type", &M::TransportType},
      {"flow", &M::Flow},
      {"security", &M::Security},
      {"sni", &M::SNI},
      {"fingerprint", &M::Fingerprint},
      {"allow_insecure", &M::AllowInsecure},
      {"host", &M::Host},
      {"path", &M::Path},
      {"service_name", &M::ServiceName},
      {"public_key", &M::PublicKey},
      {"short_id", &M::ShortID},
      {"spider_x", &M::SpiderX},
  });
  return columns;
}

const db::Columns<VMessConfigModel>& VMessConfigColumns() {
  using M = VMessConfigModel;
  // Unlike VLESS, this table has a tls column of its own beside security, so the two are stored
  // independently.
  static const auto columns = ConfigColumns<M>({
      {"alter_id", &M::AlterID},
      {"security", &M::Security},
      {"transport_type", &M::TransportType},
      {"host", &M::Host},
      {"path", &M::Path},
      {"service_name", &M::ServiceName},
      {"tls", &M::TLS},
      {"sni", &M::SNI},
      {"allow_insecure", &M::AllowInsecure},
  });
  return columns;
}

const db::Columns<Hysteria2ConfigModel>& Hysteria2ConfigColumns() {
  using M = Hysteria2ConfigModel;
  // up_mbps and down_mbps are separate columns, so the two directions can hold different limits.
  static const auto columns = ConfigColumns<M>({
      {"congestion_control", &M::CongestionControl},
      {"obfs", &M::Obfs},
      {"obfs_password", &M::ObfsPassword},
      {"up_mbps", &M::UpMbps},
      {"down_mbps", &M::DownMbps},
      {"sni", &M::SNI},
      {"allow_insecure", &M::AllowInsecure},
      {"fingerprint", &M::Fingerprint},
  });
  return columns;
}

const db::Columns<TUICConfigModel>& TUICConfigColumns() {
  using M = TUICConfigModel;
  // disable_sni is stored apart from sni, so switching it on leaves the stored name in place.
  static const auto columns = ConfigColumns<M>({
      {"congestion_control", &M::CongestionControl},
      {"udp_relay_mode", &M::UDPRelayMode},
      {"alpn", &M::ALPN},
      {"sni", &M::SNI},
      {"allow_insecure", &M::AllowInsecure},
      {"disable_sni", &M::DisableSNI},
  });
  return columns;
}

}  // namespace tavok::infrastructure::persistence::models
