#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/node/node.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::application::common::dto {
struct SystemStatus;
}

namespace tavok::application::node::dto {

// The owner of a user node as the administrator's list shows it.
struct NodeOwnerDTO {
  std::string ID;  // the user's public id
  std::string Email;
  std::string Name;
};

// The administrator's view of a node. The fields that come from the node
// are read from it when the view is written (it keeps the loaded node); the
// rest are filled by the queries that have the other stores.
struct NodeDTO {
  domain::node::NodePtr Node;
  bool IsOnline = false;  // taken when the view is built
  std::string AgentVersion;
  std::string Platform;
  std::string Arch;
  bool HasUpdate = false;
  std::vector<std::string> GroupIDs;                              // public ids of the node's groups
  std::shared_ptr<const common::dto::SystemStatus> SystemStatus;  // the agent's live metrics
  std::optional<NodeOwnerDTO> Owner;
};

// The owner's view of one of the user's nodes.
struct UserNodeDTO {
  domain::node::NodePtr Node;
  bool IsOnline = false;
};

// Nothing for no node. Neither view ever carries the agent token, its hash
// or a protocol's server password or UUID.
std::optional<NodeDTO> ToNodeDTO(const domain::node::NodePtr& node, shared::Instant now);
std::optional<UserNodeDTO> ToUserNodeDTO(const domain::node::NodePtr& node, shared::Instant now);
// Empty entries are skipped.
std::vector<NodeDTO> ToNodeDTOList(const std::vector<domain::node::NodePtr>& nodes, shared::Instant now);
std::vector<UserNodeDTO> ToUserNodeDTOList(const std::vector<domain::node::NodePtr>& nodes, shared::Instant now);

// The JSON objects, keys in the views' fixed order; "omitted when empty"
// keys leave out "", 0, false and empty lists, "omitted when absent" keys
// only an unset value.
nlohmann::ordered_json ToJSON(const NodeDTO& dto);
nlohmann::ordered_json ToJSON(const UserNodeDTO& dto);
// The same JSON as text, appended to out: the text DumpJSON writes of
// ToJSON, without the value built first (lists of many nodes).
void AppendJSON(std::string& out, const NodeDTO& dto);
void AppendJSON(std::string& out, const UserNodeDTO& dto);

// A request's route record to a validated configuration. Throws
// errors::Error: "invalid final action: ...", "invalid rule at index <i>:
// ...", "failed to add rule at index <i>: ...", or the text of a value of
// the wrong JSON type. An empty final action counts as "direct".
domain::node::valueobjects::RouteConfig RouteConfigFromJSON(const nlohmann::json& value);

}  // namespace tavok::application::node::dto
