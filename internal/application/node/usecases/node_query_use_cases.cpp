/*
 * Answers node queries and carries out deletions, token changes and install-command requests, for
 * administrators and for owners. Administrator paths find a node by its SID alone, while owner
 * paths also take the user's id. The two lists share paging and filter building, the two deletes
 * share the forward-rule check, and administrator views pass through one enricher that adds group,
 * live status and update facts. Token changes and deletions reach the store first; only then are
 * old tokens revoked and, for a new token, the change published to other processes.
 */
#include "internal/application/node/usecases/node_query_use_cases.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/common/services/agent_token_checks.hpp"
#include "internal/application/node/usecases/node_rules.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/domain/subscription/plan.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/domain/subscription/subscription.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "internal/shared/version/version.hpp"

namespace tavok::application::node {

namespace {

namespace errors = shared::errors;
using nlohmann::ordered_json;

constexpr int kDefaultLimit = 20;
constexpr int kMaxLimit = 100;

void RequireSID(const std::string& sid) {
  if (sid.empty()) throw errors::NewValidationError("SID must be provided");
}

// Callers have already refused an empty SID, so the store is not asked for one.
domain::node::NodePtr LoadNode(domain::node::NodeRepository& nodes, const shared::Context& ctx,
                               const std::string& sid) {
  return errors::WrapErrors("failed to get node", [&] { return nodes.GetBySID(ctx, sid); });
}

// Removes one leading "v": "v1.4.0" becomes "1.4.0", while "1.4.0" and an empty version come back
// unchanged. The empty test has to come first, because front() on an empty string is undefined.
std::string WithoutV(const std::string& version) {
  return !version.empty() && version.front() == 'v' ? version.substr(1) : version;
}

// Refuses while enabled forward rules lead to the node.
void CheckNoRuleTargets(domain::forward::Repository* rules, const shared::Context& ctx, std::uint64_t node_id) {
  // The rule repository is optional; without one there is nothing to check and the delete goes on.
  if (rules == nullptr) return;
  // A failed read stops the delete as well, since it is then unknown whether rules still lead
  // here.
  const auto targeting = errors::WrapErrors("failed to check node references",
                                            [&] { return rules->ListEnabledByTargetNodeID(ctx, node_id); });
  if (!targeting.empty()) {
    throw errors::NewConflictError("cannot delete node: " + std::to_string(targeting.size()) +
                                   " forward rule(s) use this node as target");
  }
}

domain::node::NodeFilter ListFilter(const Paging& paging, const std::string& sort_by, const std::string& sort_order,
                                    const std::optional<std::string>& search,
                                    const std::optional<std::string>& status) {
  domain::node::NodeFilter f;
  // The filter gets the page number and size, not the offset, so paging must already be
  // normalised.
  f.BaseFilter.Page = paging.Page;
  f.BaseFilter.PageSize = paging.Limit;
  f.BaseFilter.SortBy = sort_by;
  f.BaseFilter.SortOrder = sort_order;
  // An empty search or status counts as not given; passing it on would filter by an empty value.
  if (search && !search->empty()) f.Name = search;
  if (status && !status->empty()) f.Status = status;
  return f;
}

InstallCommandResult InstallFor(const std::string& api_url, const std::string& sid, const std::string& token) {
  // Checked here too, so that no command is built from an unchecked address. The use cases check
  // earlier as well, which refuses a bad address before the node is loaded.
  ValidateAPIURL(api_url);
  return BuildInstallCommand(api_url, sid, token);
}

}  // namespace

// A limit below 1 becomes 20 and one above 100 becomes 100; a negative offset becomes 0. The limit
// is settled first because the page is found by dividing by it, and it is at least 1 by then. With
// limit 20, offset 0 is page 1 and offset 40 is page 3; offset 45 is page 3 too, since the
// division rounds down.
Paging NormalizePaging(int limit, int offset) {
  Paging p;
  p.Limit = limit < 1 ? kDefaultLimit : std::min(limit, kMaxLimit);
  p.Offset = std::max(offset, 0);
  p.Page = p.Offset >= 1 ? p.Offset / p.Limit + 1 : 1;
  return p;
}

ordered_json ToJSON(const GenerateNodeTokenResult& r) {
  return ordered_json{
      {"node_id", r.NodeID}, {"token", r.Token}, {"token_prefix", r.TokenPrefix}, {"created_at", r.CreatedAt}};
}

// The keys keep the spelling of the fields, unlike the snake_case keys of the administrator's
// token answer. Clients read these names, so renaming a key changes the response.
ordered_json ToJSON(const RegenerateUserNodeTokenResult& r) {
  return ordered_json{{"NodeSID", r.NodeSID}, {"APIToken", r.APIToken}};
}

ordered_json ToJSON(const GetUserNodeUsageResult& r) {
  return ordered_json{{"node_count", r.NodeCount}, {"node_limit", r.NodeLimit}};
}

// ---- enrichment

NodeViewEnricher::NodeViewEnricher(std::shared_ptr<NodeGroupDirectory> groups,
                                   std::shared_ptr<MultipleNodeSystemStatusQuerier> statuses,
                                   std::shared_ptr<LatestVersionQuerier> versions, shared::logger::LoggerPtr logger)
    : groups_(std::move(groups)),
      statuses_(std::move(statuses)),
      versions_(std::move(versions)),
      log_(::tavok::shared::logger::Required(std::move(logger), "NodeViewEnricher")) {
  // Status and release lookups are used without a null test in Enrich, so they are required here.
  // Groups may be null, and Enrich then leaves the group ids out.
  if (!statuses_) throw std::invalid_argument("NodeViewEnricher: no live status");
  if (!versions_) throw std::invalid_argument("NodeViewEnricher: no release lookup");
}

// Fills the views in place from three independent lookups. Each may fail without failing the call:
// a warning is logged and the views lack only what that lookup would have added. The live status
// must be merged before the update check, because that check compares the agent version the status
// may just have replaced. Every view must carry a non-null Node.
void NodeViewEnricher::Enrich(const shared::Context& ctx, std::vector<dto::NodeDTO>& views,
                              bool with_update_flag) const {
  if (views.empty()) return;
  std::vector<std::uint64_t> node_ids;
  // A set, so a group shared by several nodes is asked for once: nodes in groups {1, 2} and {2, 3}
  // lead to one query for 1, 2 and 3.
  std::set<std::uint64_t> group_ids;
  for (const auto& v : views) {
    node_ids.push_back(v.Node->ID());
    group_ids.insert(v.Node->GroupIDs().begin(), v.Node->GroupIDs().end());
  }
  if (groups_ && !group_ids.empty()) {
    std::map<std::uint64_t, std::string> sids;
    if (auto failure = errors::Capture([&] {
          for (const auto& g : groups_->GetByIDs(ctx, {group_ids.begin(), group_ids.end()})) sids[g.ID] = g.SID;
        })) {
      // The views are filled only in the other branch, so a failed lookup leaves them without
      // group ids.
      log_->Warn("failed to batch get resource groups, skipping", "error", failure);
    } else {
      for (auto& v : views) {
        for (std::uint64_t id : v.Node->GroupIDs()) {
          // An id with no live group is skipped, so a view may list fewer groups than its node
          // holds. The order is that of the node's own list.
          if (auto it = sids.find(id); it != sids.end()) v.GroupIDs.push_back(it->second);
        }
      }
    }
  }
  std::map<std::uint64_t, NodeSystemStatus> live;
  if (auto failure = errors::Capture([&] { live = statuses_->GetMultipleNodeSystemStatus(ctx, node_ids); })) {
    log_->Warn("failed to get nodes system status, continuing without it", "error", failure);
  }
  // The reported facts replace the stored ones, empty ones included.
  for (auto& v : views) {
    auto it = live.find(v.Node->ID());
    // A node without a live status keeps its stored version, platform and architecture.
    if (it == live.end()) continue;
    v.AgentVersion = WithoutV(it->second.AgentVersion);
    v.Platform = it->second.Platform;
    v.Arch = it->second.Arch;
    // Moves the status out of the map, so it must come after the three copies above, which read
    // the same entry.
    v.SystemStatus = std::make_shared<const common::dto::SystemStatus>(std::move(it->second));
  }
  if (with_update_flag) {
    std::string latest;
    if (auto failure = errors::Capture([&] { latest = versions_->GetVersion(ctx); })) {
      log_->Warn("failed to get latest version, continuing without update check", "error", failure);
      // Without a release to compare with, HasUpdate stays as the conversion set it.
      return;
    }
    for (auto& v : views) v.HasUpdate = shared::version::HasNewerVersion(v.AgentVersion, latest);
  }
}

// ---- administrator

GetNodeUseCase::GetNodeUseCase(std::shared_ptr<domain::node::NodeRepository> nodes,
                               std::shared_ptr<NodeViewEnricher> enricher)
    : nodes_(std::move(nodes)), enricher_(std::move(enricher)) {
  if (!enricher_) throw std::invalid_argument("GetNodeUseCase: no view enricher");
}

dto::NodeDTO GetNodeUseCase::Execute(const shared::Context& ctx, const GetNodeQuery& q) {
  RequireSID(q.SID);
  // The enricher works on lists, so the single node travels in a vector of one and is moved out at
  // the end; returning front() without the move would copy it. No update flag is requested, so
  // this call makes no release lookup.
  std::vector<dto::NodeDTO> views{*dto::ToNodeDTO(LoadNode(*nodes_, ctx, q.SID), shared::biztime::NowUTC())};
  enricher_->Enrich(ctx, views, /*with_update_flag=*/false);
  return std::move(views.front());
}

ListNodesUseCase::ListNodesUseCase(std::shared_ptr<domain::node::NodeRepository> nodes,
                                   std::shared_ptr<NodeViewEnricher> enricher, shared::logger::LoggerPtr logger)
    : nodes_(std::move(nodes)),
      enricher_(std::move(enricher)),
      log_(::tavok::shared::logger::Required(std::move(logger), "ListNodesUseCase")) {
  if (!enricher_) throw std::invalid_argument("ListNodesUseCase: no view enricher");
}

ListNodesResult ListNodesUseCase::Execute(const shared::Context& ctx, const ListNodesQuery& q) {
  const Paging paging = NormalizePaging(q.Limit, q.Offset);
  // Without a requested order, administrators see nodes by sort_order, ascending.
  auto filter = ListFilter(paging, q.SortBy.empty() ? "sort_order" : q.SortBy,
                           q.SortOrder.empty() ? "asc" : q.SortOrder, q.Search, q.Status);
  // The filter asks the opposite question, hence the negation: unless user nodes are asked for,
  // AdminOnly is true.
  filter.AdminOnly = !q.IncludeUserNodes;
  const domain::node::NodePage page =
      shared::errors::Observed([&] { return nodes_->List(ctx, filter); },
                               shared::logger::OnFailure(log_, "failed to list nodes from repository"));
  ListNodesResult r;
  r.Nodes = dto::ToNodeDTOList(page.Nodes, shared::biztime::NowUTC());
  enricher_->Enrich(ctx, r.Nodes, /*with_update_flag=*/true);
  // The total is the store's count, not the size of this page. Limit and offset are the normalised
  // ones, so a request for 500 is answered with a limit of 100.
  r.TotalCount = page.Total;
  r.Limit = paging.Limit;
  r.Offset = paging.Offset;
  return r;
}

DeleteNodeUseCase::DeleteNodeUseCase(std::shared_ptr<domain::node::NodeRepository> nodes,
                                     std::shared_ptr<domain::forward::Repository> rules,
                                     std::shared_ptr<common::AgentTokenRevocation> revocation,
                                     shared::logger::LoggerPtr logger)
    : nodes_(std::move(nodes)),
      rules_(std::move(rules)),
      revocation_(std::move(revocation)),
      log_(::tavok::shared::logger::Required(std::move(logger), "DeleteNodeUseCase")) {
  // Refused at construction, because Execute would otherwise find it missing only after the node
  // was deleted.
  if (!revocation_) throw std::invalid_argument("DeleteNodeUseCase: no token revocation");
}

DeleteNodeResult DeleteNodeUseCase::Execute(const shared::Context& ctx, const DeleteNodeCommand& c) {
  RequireSID(c.SID);
  const auto node = LoadNode(*nodes_, ctx, c.SID);
  // Runs before anything is changed, so a refused delete leaves the node and its token as they
  // were.
  CheckNoRuleTargets(rules_.get(), ctx, node->ID());
  errors::WrapErrors("failed to delete node", [&] { nodes_->Delete(ctx, node->ID()); });
  // Comes after the store delete, so a delete that fails does not cut off an agent whose node
  // still exists. The loaded node object outlives its stored record, which is why its id, name and
  // address can still be used below.
  revocation_->Revoke(ctx, node->ID());
  log_->Info("node deleted successfully", "sid", node->SID(), "name", node->Name(), "server_address",
             node->ServerAddress());
  return DeleteNodeResult{node->ID(), shared::utils::FormatRFC3339Seconds(shared::biztime::NowUTC())};
}

namespace {

// A node's token changed: what every process remembers of the old one goes.
void AnnounceNodeToken(invalidation::InvalidationPublisher& invalidation, const shared::Context& ctx,
                       std::uint64_t node_id) {
  invalidation.Publish(ctx, {std::string(invalidation::kKindNode), {node_id}, "token_reset", ""});
}

}  // namespace

GenerateNodeTokenUseCase::GenerateNodeTokenUseCase(std::shared_ptr<domain::node::NodeRepository> nodes,
                                                   std::shared_ptr<invalidation::InvalidationPublisher> invalidation,
                                                   std::shared_ptr<common::AgentTokenRevocation> revocation)
    : nodes_(std::move(nodes)), invalidation_(std::move(invalidation)), revocation_(std::move(revocation)) {
  // Both are needed once the new token is stored, so a missing one is refused here and not halfway
  // through a token change.
  if (!invalidation_) throw std::invalid_argument("GenerateNodeTokenUseCase: no invalidation channel");
  if (!revocation_) throw std::invalid_argument("GenerateNodeTokenUseCase: no token revocation");
}

GenerateNodeTokenResult GenerateNodeTokenUseCase::Execute(const shared::Context& ctx,
                                                          const GenerateNodeTokenCommand& c) {
  RequireSID(c.SID);
  // An expiry is refused openly and not ignored, so a caller does not believe the token will lapse
  // by itself.
  if (c.ExpiresAt) {
    throw errors::NewValidationError("token expiration is not supported: node tokens stay valid until regenerated");
  }
  const auto node = LoadNode(*nodes_, ctx, c.SID);
  // Changes only the node in memory; the new token takes hold with the Update below.
  const std::string token =
      errors::WrapErrors("failed to generate API token", [&] { return node->GenerateAPIToken(); });
  errors::WrapErrors("failed to update node", [&] { nodes_->Update(ctx, *node); });
  // The new token must be stored before the old one is revoked and the change announced. A process
  // told earlier could read the old token back from the store and go on remembering it.
  revocation_->Revoke(ctx, node->ID());
  AnnounceNodeToken(*invalidation_, ctx, node->ID());
  GenerateNodeTokenResult r;
  r.NodeID = node->ID();
  r.Token = token;
  // At most the first 8 characters; a shorter token is its own prefix.
  r.TokenPrefix = token.substr(0, std::min<std::size_t>(8, token.size()));
  r.CreatedAt = shared::utils::FormatRFC3339(shared::biztime::NowUTC());
  return r;
}

GenerateNodeInstallScriptUseCase::GenerateNodeInstallScriptUseCase(std::shared_ptr<domain::node::NodeRepository> nodes)
    : nodes_(std::move(nodes)) {}

InstallCommandResult GenerateNodeInstallScriptUseCase::Execute(const shared::Context& ctx,
                                                               const GenerateNodeInstallScriptQuery& q) {
  RequireSID(q.SID);
  if (q.APIURL.empty()) throw errors::NewValidationError("API URL is required");
  ValidateAPIURL(q.APIURL);
  const auto node = LoadNode(*nodes_, ctx, q.SID);
  // A token given in the query is used as it stands; otherwise the node's stored one is taken. The
  // command is refused only when both are empty.
  const std::string token = q.Token.empty() ? node->GetAPIToken() : q.Token;
  if (token.empty()) {
    throw errors::NewValidationError("node has no token, please call generate token endpoint first");
  }
  return InstallFor(q.APIURL, node->SID(), token);
}

// ---- owners

GetUserNodeUseCase::GetUserNodeUseCase(std::shared_ptr<domain::node::NodeRepository> nodes)
    : nodes_(std::move(nodes)) {}

dto::UserNodeDTO GetUserNodeUseCase::Execute(const shared::Context& ctx, const GetUserNodeQuery& q) {
  const auto node = rules::LoadOwnedNode(ctx, *nodes_, q.NodeSID, q.UserID);
  // Owner views do not pass through the enricher, so this use case makes no group, live status or
  // release lookup of its own.
  return *dto::ToUserNodeDTO(node, shared::biztime::NowUTC());
}

ListUserNodesUseCase::ListUserNodesUseCase(std::shared_ptr<domain::node::NodeRepository> nodes,
                                           shared::logger::LoggerPtr logger)
    : nodes_(std::move(nodes)), log_(::tavok::shared::logger::Required(std::move(logger), "ListUserNodesUseCase")) {}

ListUserNodesResult ListUserNodesUseCase::Execute(const shared::Context& ctx, const ListUserNodesQuery& q) {
  const Paging paging = NormalizePaging(q.Limit, q.Offset);
  // Owners see their newest nodes first by default, where the administrator's list follows
  // sort_order. The restriction to one user comes from the id given to ListByUserID, not from this
  // filter.
  const auto filter = ListFilter(paging, q.SortBy.empty() ? "created_at" : q.SortBy,
                                 q.SortOrder.empty() ? "desc" : q.SortOrder, q.Search, q.Status);
  // The store writes the record of its failure ("failed to list user
  // nodes", with the user id): it goes up without a second one.
  const domain::node::NodePage page = nodes_->ListByUserID(ctx, q.UserID, filter);
  return ListUserNodesResult{dto::ToUserNodeDTOList(page.Nodes, shared::biztime::NowUTC()), page.Total, paging.Limit,
                             paging.Offset};
}

DeleteUserNodeUseCase::DeleteUserNodeUseCase(std::shared_ptr<domain::node::NodeRepository> nodes,
                                             std::shared_ptr<domain::forward::Repository> rules,
                                             std::shared_ptr<common::AgentTokenRevocation> revocation,
                                             shared::logger::LoggerPtr logger)
    : nodes_(std::move(nodes)),
      rules_(std::move(rules)),
      revocation_(std::move(revocation)),
      log_(::tavok::shared::logger::Required(std::move(logger), "DeleteUserNodeUseCase")) {
  if (!revocation_) throw std::invalid_argument("DeleteUserNodeUseCase: no token revocation");
}

void DeleteUserNodeUseCase::Execute(const shared::Context& ctx, const DeleteUserNodeCommand& c) {
  // The node is loaded through the ownership rule first; then come the same steps as in the
  // administrator's delete: rule check, store, revocation.
  const auto node = rules::LoadOwnedNode(ctx, *nodes_, c.NodeSID, c.UserID);
  CheckNoRuleTargets(rules_.get(), ctx, node->ID());
  shared::errors::Observed([&] { nodes_->Delete(ctx, node->ID()); },
                           shared::logger::OnFailure(log_, "failed to delete user node", "node_sid", c.NodeSID));
  revocation_->Revoke(ctx, node->ID());
}

RegenerateUserNodeTokenUseCase::RegenerateUserNodeTokenUseCase(
    std::shared_ptr<domain::node::NodeRepository> nodes,
    std::shared_ptr<invalidation::InvalidationPublisher> invalidation,
    std::shared_ptr<common::AgentTokenRevocation> revocation)
    : nodes_(std::move(nodes)), invalidation_(std::move(invalidation)), revocation_(std::move(revocation)) {
  if (!invalidation_) throw std::invalid_argument("RegenerateUserNodeTokenUseCase: no invalidation channel");
  if (!revocation_) throw std::invalid_argument("RegenerateUserNodeTokenUseCase: no token revocation");
}

RegenerateUserNodeTokenResult RegenerateUserNodeTokenUseCase::Execute(const shared::Context& ctx,
                                                                      const RegenerateUserNodeTokenCommand& c) {
  const auto node = rules::LoadOwnedNode(ctx, *nodes_, c.NodeSID, c.UserID);
  const std::string token = node->GenerateAPIToken();
  // Same order as for the administrator's token: store, revoke, announce. If the update throws,
  // neither of the other two runs and the old token is left alone.
  nodes_->Update(ctx, *node);
  revocation_->Revoke(ctx, node->ID());
  AnnounceNodeToken(*invalidation_, ctx, node->ID());
  return RegenerateUserNodeTokenResult{node->SID(), token};
}

// Folds a user's usable subscriptions into one allowance. Limits are not added up; the largest one
// counts, so plans for 3 and 5 nodes allow 5. Failing to list the subscriptions ends the call,
// whereas failing to read one plan only skips that subscription, so the result may be lower than
// what the user holds.
NodeAllowance ReadNodeAllowance(const shared::Context& ctx, domain::subscription::SubscriptionRepository& subscriptions,
                                domain::subscription::PlanRepository& plans, std::uint64_t user_id,
                                const shared::logger::LoggerPtr& log) {
  const auto active =
      errors::WrapErrors("failed to get subscriptions", [&] { return subscriptions.GetActiveByUserID(ctx, user_id); });
  // Taken once, so that all subscriptions are judged at the same moment.
  const shared::Instant now = shared::biztime::NowUTC();
  NodeAllowance a;
  for (const auto& s : active) {
    if (!s || !s->IsUsableAt(now)) continue;
    // Set before the plan is read. HasSubscription without HasPlan therefore means that usable
    // subscriptions exist, but their plans were unreadable, missing or forward plans.
    a.HasSubscription = true;
    domain::subscription::PlanPtr plan;
    if (auto failure = errors::Capture([&] { plan = plans.GetByID(ctx, s->PlanID()); })) {
      log->Warn("failed to get plan for subscription", "error", failure, "subscription_id", s->ID());
      continue;
    }
    // Forward plans grant no nodes, so they count neither as a plan nor towards the limit.
    if (!plan || plan->PlanType().IsForward()) continue;
    a.HasPlan = true;
    if (!plan->HasNodeLimit()) {
      // Limit keeps whatever other plans gave, so a reader has to test Unlimited before using it.
      a.Unlimited = true;
    } else {
      a.Limit = std::max(a.Limit, plan->GetNodeLimit());
    }
  }
  return a;
}

GetUserNodeUsageUseCase::GetUserNodeUsageUseCase(
    std::shared_ptr<domain::node::NodeRepository> nodes,
    std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions,
    std::shared_ptr<domain::subscription::PlanRepository> plans, shared::logger::LoggerPtr logger)
    : nodes_(std::move(nodes)),
      subscriptions_(std::move(subscriptions)),
      plans_(std::move(plans)),
      log_(::tavok::shared::logger::Required(std::move(logger), "GetUserNodeUsageUseCase")) {}

GetUserNodeUsageResult GetUserNodeUsageUseCase::Execute(const shared::Context& ctx, const GetUserNodeUsageQuery& q) {
  if (q.UserID == 0) throw errors::NewValidationError("user_id is required");
  const NodeAllowance a = ReadNodeAllowance(ctx, *subscriptions_, *plans_, q.UserID, log_);
  GetUserNodeUsageResult r;
  r.NodeCount = errors::WrapErrors("failed to get node count", [&] { return nodes_->CountByUserID(ctx, q.UserID); });
  // Unlimited is reported as 0, even when another plan has a limit: one plan for 5 nodes and one
  // without a limit give 0, not 5.
  r.NodeLimit = a.Unlimited ? 0 : a.Limit;
  return r;
}

GetUserNodeInstallScriptUseCase::GetUserNodeInstallScriptUseCase(std::shared_ptr<domain::node::NodeRepository> nodes,
                                                                 shared::logger::LoggerPtr logger)
    : nodes_(std::move(nodes)),
      log_(::tavok::shared::logger::Required(std::move(logger), "GetUserNodeInstallScriptUseCase")) {}

InstallCommandResult GetUserNodeInstallScriptUseCase::Execute(const shared::Context& ctx,
                                                              const GetUserNodeInstallScriptQuery& q) {
  if (q.UserID == 0) throw errors::NewValidationError("user_id is required");
  if (q.NodeSID.empty()) throw errors::NewValidationError("node SID is required");
  if (q.APIURL.empty()) throw errors::NewValidationError("API URL is required");
  ValidateAPIURL(q.APIURL);
  const auto node = LoadNode(*nodes_, ctx, q.NodeSID);
  // Ownership is tested before the token, so a user who does not own the node is not told whether
  // it has one.
  if (!node->IsOwnedBy(q.UserID)) {
    log_->Warn("user does not own this node", "user_id", q.UserID, "node_sid", q.NodeSID);
    throw errors::NewForbiddenError("you do not have permission to access this node");
  }
  // Only the stored token is used here; unlike the administrator's query, this one does not supply
  // its own.
  if (node->GetAPIToken().empty()) throw errors::NewValidationError("node has no token, please regenerate token first");
  return InstallFor(q.APIURL, node->SID(), node->GetAPIToken());
}

}  // namespace tavok::application::node
