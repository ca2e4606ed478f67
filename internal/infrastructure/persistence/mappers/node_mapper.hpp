#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/node/node.hpp"
#include "internal/infrastructure/persistence/mappers/node_config_mappers.hpp"
#include "internal/infrastructure/persistence/models/node_model.hpp"

namespace tavok::infrastructure::persistence::mappers {

// The protocol configurations read for one node (only the node's own
// protocol is ever filled).
struct NodeProtocolConfigs {
  nvo::EncryptionConfig Encryption;
  nvo::PluginConfigPtr Plugin;
  std::optional<nvo::TrojanConfig> Trojan;
  std::optional<nvo::VLESSConfig> VLESS;
  std::optional<nvo::VMessConfig> VMess;
  std::optional<nvo::Hysteria2Config> Hysteria2;
  std::optional<nvo::TUICConfig> TUIC;
};

// The configurations of many nodes, by node id; a node without an entry has
// no configuration of that protocol.
struct NodeProtocolConfigMaps {
  std::map<std::uint64_t, ShadowsocksConfigData> Shadowsocks;
  std::map<std::uint64_t, nvo::TrojanConfig> Trojan;
  std::map<std::uint64_t, nvo::VLESSConfig> VLESS;
  std::map<std::uint64_t, nvo::VMessConfig> VMess;
  std::map<std::uint64_t, nvo::Hysteria2Config> Hysteria2;
  std::map<std::uint64_t, nvo::TUICConfig> TUIC;
};

// Converts between nodes rows and the Node aggregate. Stateless. Failures
// throw errors::Error naming the step with the cause inside.
class NodeMapperImpl {
 public:
  // The node a row describes, or null for no row. The address is taken as
  // stored (trimmed), whatever today's rule says of it. Throws
  // shared::db::UnreadableRow naming the column: "invalid protocol: <p>",
  // "invalid node status: <s>", "failed to unmarshal
  // tags|group_ids|route_config: ..." or "failed to reconstruct node
  // entity: ..." (a row without a public id among them). Outbounds outside
  // the accepted forms read as "direct".
  domain::node::NodePtr ToEntity(const std::optional<models::NodeModel>& row, const NodeProtocolConfigs& configs) const;
  // The row image of a node, or nothing for no node. The agent facts that
  // only the agent reports (last contact, public addresses) are left empty.
  std::optional<models::NodeModel> ToModel(const domain::node::NodePtr& node) const;

  // Each row with its protocol's configuration from the maps, in order;
  // the first failure throws "failed to map model ID <id>: ...".
  std::vector<domain::node::NodePtr> ToEntities(const std::vector<models::NodeModel>& rows,
                                                const NodeProtocolConfigMaps& maps) const;
  // The first failure throws "failed to map entity ID <id>: ...".
  std::vector<models::NodeModel> ToModels(const std::vector<domain::node::NodePtr>& nodes) const;

 private:
  // ToEntity of a row that is there (a page maps it in place, no copy).
  static domain::node::NodePtr NodeOf(const models::NodeModel& row, const NodeProtocolConfigs& configs);
};

// The stored JSON form of a route configuration: {"rules":[...],
// "final_action":"..."}, rules omitted when there are none, each rule's
// matchers omitted when empty and its "outbound" always present.
std::string RouteConfigToJSON(const nvo::RouteConfig& config);
// Throws on JSON that is not of that form; an outbound or final action
// outside the accepted forms reads as "direct".
nvo::RouteConfig RouteConfigFromJSON(const std::string& text);

}  // namespace tavok::infrastructure::persistence::mappers
