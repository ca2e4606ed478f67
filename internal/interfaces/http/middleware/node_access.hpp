#pragma once

#include <memory>
#include <string_view>

#include "internal/domain/node/node.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::domain::node {
class NodeRepository;
}
namespace tavok::domain::subscription {
class SubscriptionRepository;
class PlanRepository;
}  // namespace tavok::domain::subscription

namespace tavok::interfaces::http::middleware {

// Request values the node ownership check sets for the handlers under
// /user/nodes/:id.
inline constexpr std::string_view kNodeKey = "node";             // domain::node::NodePtr
inline constexpr std::string_view kOwnedNodeSIDKey = "node_id";  // std::string: its public id

// Lets a signed-in user reach only the user's own nodes under
// /user/nodes/:id. Holds no mutable state.
class NodeOwnerMiddleware {
 public:
  NodeOwnerMiddleware(std::shared_ptr<domain::node::NodeRepository> nodes, shared::logger::LoggerPtr logger);

  // 401 without a caller id; administrators pass without a lookup; 400
  // "node ID is required" / "invalid node ID format"; the store's answer
  // for a missing node (404) or a failed read (500); 403 "access denied to
  // this node" for a node the caller does not own. Otherwise sets kNodeKey
  // and kOwnedNodeSIDKey and passes the request on.
  HandlerFunc RequireOwnership() const;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  shared::logger::LoggerPtr log_;
};

// Holds a user to the node allowance of the user's subscriptions before a
// node is created (application::node::ReadNodeAllowance: subscriptions
// usable now, plans that reach nodes). Administrators pass.
class NodeQuotaMiddleware {
 public:
  NodeQuotaMiddleware(std::shared_ptr<domain::node::NodeRepository> nodes,
                      std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions,
                      std::shared_ptr<domain::subscription::PlanRepository> plans, shared::logger::LoggerPtr logger);

  // 403 "no active subscription found", "your subscription does not allow
  // creating nodes", "you have reached your node limit"; 500 "failed to
  // check subscription" / "failed to check node count" when a read fails.
  HandlerFunc CheckNodeLimit() const;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::middleware
