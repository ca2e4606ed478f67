/*
 * Guards the user's node routes: one check admits a caller to an existing node, the other decides
 * whether one more may be created. Both begin with the caller's id and the administrator
 * exemption, then read the store inside Capture, and refuse with a typed application error that
 * ends the chain. The ownership check hands the loaded node on through the request; the quota
 * check passes nothing on.
 */
#include "internal/interfaces/http/middleware/node_access.hpp"

#include <any>
#include <optional>
#include <string>
#include <utility>

#include "internal/application/node/usecases/node_query_use_cases.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::interfaces::http::middleware {

namespace {

namespace errors = shared::errors;

// Answers with the error's envelope and ends the chain.
// The caller's id, or the refusal already answered.
std::optional<std::uint64_t> NodeAccessCaller(Context& c) {
  const std::any* value = c.Get(kUserIDKey);
  if (value == nullptr) {
    AbortWithError(c, errors::NewUnauthorizedError("user not authenticated"));
    return std::nullopt;
  }
  if (const auto* id = std::any_cast<std::uint64_t>(value)) return *id;
  // A value of the wrong type is answered as unauthorized, just like a missing one, so callers
  // need only test for an empty result.
  AbortWithError(c, errors::NewUnauthorizedError("invalid user ID in context"));
  return std::nullopt;
}

}  // namespace

NodeOwnerMiddleware::NodeOwnerMiddleware(std::shared_ptr<domain::node::NodeRepository> nodes,
                                         shared::logger::LoggerPtr logger)
    : nodes_(std::move(nodes)), log_(shared::logger::Required(std::move(logger), "NodeOwnerMiddleware")) {}

HandlerFunc NodeOwnerMiddleware::RequireOwnership() const {
  return [nodes = nodes_, log = log_](Context& c) {
    const auto user_id = NodeAccessCaller(c);
    if (!user_id) return;
    // Administrators leave before the node is loaded, so kNodeKey and kOwnedNodeSIDKey are not set
    // for them; a handler must be able to do without both.
    if (IsAdmin(c)) return c.Next();
    const std::string sid = c.Param("id");
    if (sid.empty()) return AbortWithError(c, errors::NewValidationError("node ID is required"));
    // Searching backwards from position 0 can match only at the start: "node_ab" gives 0, while
    // "my_node_ab" gives npos and is refused.
    if (sid.rfind("node_", 0) != 0) {
      log->Warn("invalid node ID format", "node_id", shared::utils::Echo(sid));
      return AbortWithError(c, errors::NewValidationError("invalid node ID format"));
    }
    domain::node::NodePtr node;
    // A missing node also arrives as a throw, which is why node is dereferenced directly after
    // this block.
    if (auto failure = errors::Capture([&] { node = nodes->GetBySID(c.Ctx(), sid); })) {
      // A missing node answers 404; a failed read 500 without the store's words.
      c.AddError(errors::LogText(failure));
      const auto app = errors::GetAppError(failure);
      return AbortWithError(c, app ? *app : errors::NewInternalError(std::string(kInternalErrorMessage)));
    }
    if (!node->IsOwnedBy(*user_id)) {
      // An owner_id of 0 in this entry stands for a node without an owner.
      log->Warn("user attempted to access node they don't own", "user_id", *user_id, "node_sid", sid, "owner_id",
                node->UserID().value_or(0));
      return AbortWithError(c, errors::NewForbiddenError("access denied to this node"));
    }
    c.Set(std::string(kOwnedNodeSIDKey), sid);
    // The node is moved into the request, so nothing after this line may use the local pointer.
    c.Set(std::string(kNodeKey), std::move(node));
    c.Next();
  };
}

NodeQuotaMiddleware::NodeQuotaMiddleware(std::shared_ptr<domain::node::NodeRepository> nodes,
                                         std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions,
                                         std::shared_ptr<domain::subscription::PlanRepository> plans,
                                         shared::logger::LoggerPtr logger)
    : nodes_(std::move(nodes)),
      subscriptions_(std::move(subscriptions)),
      plans_(std::move(plans)),
      log_(shared::logger::Required(std::move(logger), "NodeQuotaMiddleware")) {}

// Works from the broadest refusal to the narrowest: no subscription, no plan that allows nodes,
// then the number of nodes. The order decides which reason the user is told.
HandlerFunc NodeQuotaMiddleware::CheckNodeLimit() const {
  return [nodes = nodes_, subscriptions = subscriptions_, plans = plans_, log = log_](Context& c) {
    const auto user_id = NodeAccessCaller(c);
    if (!user_id) return;
    if (IsAdmin(c)) return c.Next();
    application::node::NodeAllowance allowance;
    if (auto failure = errors::Capture([&] {
          allowance = application::node::ReadNodeAllowance(c.Ctx(), *subscriptions, *plans, *user_id, log);
        })) {
      log->Error("failed to get user subscriptions", "error", failure, "user_id", *user_id);
      return AbortWithError(c, errors::NewInternalError("failed to check subscription"));
    }
    if (!allowance.HasSubscription) return AbortWithError(c, errors::NewForbiddenError("no active subscription found"));
    if (!allowance.HasPlan) {
      return AbortWithError(c, errors::NewForbiddenError("your subscription does not allow creating nodes"));
    }
    // Leaves before the count, so an unlimited user costs no further read and Limit is not
    // consulted.
    if (allowance.Unlimited) return c.Next();
    std::int64_t count = 0;
    if (auto failure = errors::Capture([&] { count = nodes->CountByUserID(c.Ctx(), *user_id); })) {
      log->Error("failed to count user nodes", "error", failure, "user_id", *user_id);
      return AbortWithError(c, errors::NewInternalError("failed to check node count"));
    }
    // The node to be created is not yet counted: with a limit of 3, a count of 2 passes and 3 is
    // refused. A limit of 0 refuses even the first node.
    if (count < allowance.Limit) return c.Next();
    log->Warn("user has reached node limit", "user_id", *user_id, "count", count, "limit", allowance.Limit);
    AbortWithError(c, errors::NewForbiddenError("you have reached your node limit"));
  };
}

}  // namespace tavok::interfaces::http::middleware
