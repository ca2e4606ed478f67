/*
 * Guards the creation and change of nodes: raw text and JSON become domain values, and checks
 * against the stored nodes throw an application error at the first breach. A check that returns
 * normally has passed, as it gives no other result. Parsing comes first, because the address check
 * compares the text as given and the reference check needs a parsed configuration. Nothing is kept
 * between calls; the repository and the logger come from the caller.
 */
#include "internal/application/node/usecases/node_rules.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/node/dto/node_dto.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::application::node::rules {

namespace errors = shared::errors;
namespace vo = domain::node::valueobjects;

vo::ServerAddress ParseAddress(std::string_view text) {
  try {
    return vo::NewServerAddress(text);
  } catch (const std::exception& e) {
    // The domain's message is kept word for word; only the error type changes, so bad input counts
    // as a validation error.
    throw errors::NewValidationError(e.what());
  }
}

void CheckAddressFree(const shared::Context& ctx, domain::node::NodeRepository& nodes, std::string_view address,
                      std::uint16_t port, const AddressScope& scope, std::string_view message) {
  if (address.empty()) return;
  const std::string a(address);
  const bool taken = errors::WrapErrors("failed to check existing node", [&] {
    // Both filters together must be tested first, or a single-filter branch below would drop one.
    // If user 7 changes node 3 and the exclusion were lost, node 3 would conflict with its own
    // address.
    if (scope.UserID && scope.ExcludeID) {
      return nodes.ExistsByAddressForUserExcluding(ctx, a, port, *scope.UserID, *scope.ExcludeID);
    }
    if (scope.UserID) return nodes.ExistsByAddressForUser(ctx, a, port, *scope.UserID);
    if (scope.ExcludeID) return nodes.ExistsByAddressExcluding(ctx, a, port, *scope.ExcludeID);
    return nodes.ExistsByAddress(ctx, a, port);
  });
  if (taken) throw errors::NewConflictError(std::string(message), a + ":" + std::to_string(port));
}

void CheckNameFree(const shared::Context& ctx, domain::node::NodeRepository& nodes, std::string_view name,
                   std::optional<std::uint64_t> exclude_id, bool name_as_details) {
  const bool taken = errors::WrapErrors("failed to check existing node", [&] {
    return exclude_id ? nodes.ExistsByNameExcluding(ctx, name, *exclude_id) : nodes.ExistsByName(ctx, name);
  });
  if (taken) {
    throw errors::NewConflictError("node with this name already exists", name_as_details ? std::string(name) : "");
  }
}

vo::RouteConfig ParseRoute(const nlohmann::json& value) {
  return errors::WrapErrors(errors::NewValidationError("invalid route config: %w"),
                            [&] { return dto::RouteConfigFromJSON(value); });
}

void CheckRouteReferences(const shared::Context& ctx, domain::node::NodeRepository& nodes,
                          const vo::RouteConfig& config, std::string_view self_sid, std::optional<std::uint64_t> owner,
                          const shared::logger::LoggerPtr& log) {
  const std::vector<std::string> sids = config.GetReferencedNodeSIDs();
  if (sids.empty()) return;
  for (const auto& sid : sids) {
    // Caught before the store lookup, which would accept the node's own id because that node
    // exists.
    if (!self_sid.empty() && sid == self_sid) {
      throw errors::NewValidationError("route config cannot reference the node itself as outbound");
    }
  }
  std::vector<std::string> missing;
  // The throw is captured so that the cause goes to the log while the caller gets only a general
  // message.
  if (auto failure = errors::Capture([&] {
        missing = owner ? nodes.ValidateNodeSIDsForUser(ctx, sids, *owner) : nodes.ValidateNodeSIDsExist(ctx, sids);
      })) {
    log->Error("failed to validate route config node references", "error", failure);
    throw errors::NewInternalError("failed to validate route config");
  }
  if (missing.empty()) return;
  throw errors::NewValidationError(std::string("invalid node SIDs in route config (") +
                                   (owner ? "not found or not owned by user" : "not found") +
                                   "): " + shared::utils::EchoList(missing));
}

std::string TokenPrefix(std::string_view token) {
  // "abcdefghij" gives "abcdefgh...", while the seven characters "abcdefg" give an empty string.
  if (token.size() < 8) return "";
  return std::string(token.substr(0, 8)) + "...";
}

domain::node::NodePtr LoadOwnedNode(const shared::Context& ctx, domain::node::NodeRepository& nodes,
                                    const std::string& sid, std::uint64_t user_id) {
  domain::node::NodePtr node = nodes.GetBySID(ctx, sid);
  // Ownership is tested after loading, so an unknown id keeps the store's error and only an
  // existing node of someone else is forbidden.
  if (!node->IsOwnedBy(user_id)) throw errors::NewForbiddenError("access denied to this node");
  return node;
}

}  // namespace tavok::application::node::rules
