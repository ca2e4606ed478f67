#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/node/repository.hpp"
#include "internal/shared/logger/logger.hpp"

// Rules that creation and update of nodes apply alike.
namespace tavok::application::node::rules {

// The address as stored: trimmed; empty stays empty. Throws the validation
// error "invalid server address: <trimmed text>" for anything that is
// neither an IP address nor a domain name.
domain::node::valueobjects::ServerAddress ParseAddress(std::string_view text);

// Which nodes the address rule compares with.
struct AddressScope {
  std::optional<std::uint64_t> UserID;     // only this user's nodes, else all
  std::optional<std::uint64_t> ExcludeID;  // the node being changed
};

// Refuses with conflict 409 `message` when another node in the scope has the
// (already trimmed) address with the port. A node without an address is
// never a duplicate: nodes that take their address from their agent's report
// may share a port.
void CheckAddressFree(const shared::Context& ctx, domain::node::NodeRepository& nodes, std::string_view address,
                      std::uint16_t port, const AddressScope& scope, std::string_view message);

// Refuses with conflict 409 "node with this name already exists" when
// another node has the name. Names are unique over all nodes, as the store
// enforces them.
void CheckNameFree(const shared::Context& ctx, domain::node::NodeRepository& nodes, std::string_view name,
                   std::optional<std::uint64_t> exclude_id, bool name_as_details);

// The request's route record as a configuration; 400 "invalid route config:
// <reason>" when it is not one.
domain::node::valueobjects::RouteConfig ParseRoute(const nlohmann::json& value);

// Refuses outbounds that name the node itself (`self_sid`, empty for a new
// node) or no node: of the owner's nodes when the node has an owner, of all
// nodes otherwise. 400 with the missing ids "[a b]" (each cut as an echo,
// at most ten and a count of the rest), 500 "failed to validate route
// config" when the store fails.
void CheckRouteReferences(const shared::Context& ctx, domain::node::NodeRepository& nodes,
                          const domain::node::valueobjects::RouteConfig& config, std::string_view self_sid,
                          std::optional<std::uint64_t> owner, const shared::logger::LoggerPtr& log);

// The first 8 characters of a token and "..."; empty for a shorter token.
std::string TokenPrefix(std::string_view token);

// The node with the public id when the user owns it; 403 "access denied to
// this node" otherwise. The store's errors (404 for no such node) pass as
// they are.
domain::node::NodePtr LoadOwnedNode(const shared::Context& ctx, domain::node::NodeRepository& nodes,
                                    const std::string& sid, std::uint64_t user_id);

// The address, ports, protocol and status that the answers to a creation or
// a change carry.
template <typename Result>
void FillNodeSummary(Result& r, const domain::node::Node& node) {
  r.ServerAddress = node.ServerAddress();
  r.AgentPort = node.AgentPort();
  r.SubscriptionPort = node.SubscriptionPort();
  r.Protocol = node.Protocol().String();
  r.Status = node.Status().String();
}

}  // namespace tavok::application::node::rules
