#pragma once

#include "internal/application/invalidation/invalidation.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/node/dto/node_dto.hpp"
#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/application/node/usecases/install_command.hpp"
#include "internal/application/node/usecases/node_management_ports.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::forward {
class Repository;
}
namespace tavok::domain::subscription {
class PlanRepository;
class SubscriptionRepository;
}  // namespace tavok::domain::subscription
namespace tavok::application::common {
class AgentTokenRevocation;
}

// Reading, listing, deleting nodes, their agent tokens and install
// commands: the administrator's use cases over any node and the owner's over
// the user's own nodes. Errors are AppErrors or plain errors naming the
// step; a missing node answers 404 "node not found" from the store, a store
// failure 500.
namespace tavok::application::node {

// ---- administrator

struct GetNodeQuery {
  std::string SID;
};

struct ListNodesQuery {
  std::optional<std::string> Status;
  std::optional<std::string> Search;
  int Limit = 0;
  int Offset = 0;
  std::string SortBy;
  std::string SortOrder;
  bool IncludeUserNodes = false;
};

struct ListNodesResult {
  std::vector<dto::NodeDTO> Nodes;
  std::int64_t TotalCount = 0;
  int Limit = 0;
  int Offset = 0;
};

struct DeleteNodeCommand {
  std::string SID;
};

struct DeleteNodeResult {
  std::uint64_t NodeID = 0;
  std::string DeletedAt;
};

struct GenerateNodeTokenCommand {
  std::string SID;
  // Tokens do not expire: a given expiry is refused rather than ignored.
  std::optional<shared::Instant> ExpiresAt;
};

struct GenerateNodeTokenResult {
  std::uint64_t NodeID = 0;
  std::string Token;
  std::string TokenPrefix;  // first 8 characters
  std::string CreatedAt;
};
nlohmann::ordered_json ToJSON(const GenerateNodeTokenResult& r);

struct GenerateNodeInstallScriptQuery {
  std::string SID;
  std::string APIURL;
  std::string Token;  // empty: the node's stored token
};

class GetNodeExecutor {
 public:
  virtual ~GetNodeExecutor() = default;
  virtual dto::NodeDTO Execute(const shared::Context& ctx, const GetNodeQuery& q) = 0;
};
class ListNodesExecutor {
 public:
  virtual ~ListNodesExecutor() = default;
  virtual ListNodesResult Execute(const shared::Context& ctx, const ListNodesQuery& q) = 0;
};
class DeleteNodeExecutor {
 public:
  virtual ~DeleteNodeExecutor() = default;
  virtual DeleteNodeResult Execute(const shared::Context& ctx, const DeleteNodeCommand& c) = 0;
};
class GenerateNodeTokenExecutor {
 public:
  virtual ~GenerateNodeTokenExecutor() = default;
  virtual GenerateNodeTokenResult Execute(const shared::Context& ctx, const GenerateNodeTokenCommand& c) = 0;
};
class GenerateNodeInstallScriptExecutor {
 public:
  virtual ~GenerateNodeInstallScriptExecutor() = default;
  virtual InstallCommandResult Execute(const shared::Context& ctx, const GenerateNodeInstallScriptQuery& q) = 0;
};

// Adds the group ids, the agent's live status and the update flag to
// views; every lookup that fails is logged and skipped. Without a group
// directory (groups may be none) the views carry no group ids; the live
// status and the release lookup are required.
class NodeViewEnricher {
 public:
  NodeViewEnricher(std::shared_ptr<NodeGroupDirectory> groups,
                   std::shared_ptr<MultipleNodeSystemStatusQuerier> statuses,
                   std::shared_ptr<LatestVersionQuerier> versions, shared::logger::LoggerPtr logger);
  // One group lookup, one status read and one version lookup per call,
  // whatever the number of views.
  void Enrich(const shared::Context& ctx, std::vector<dto::NodeDTO>& views, bool with_update_flag) const;

 private:
  std::shared_ptr<NodeGroupDirectory> groups_;
  std::shared_ptr<MultipleNodeSystemStatusQuerier> statuses_;
  std::shared_ptr<LatestVersionQuerier> versions_;
  shared::logger::LoggerPtr log_;
};

class GetNodeUseCase : public GetNodeExecutor {
 public:
  GetNodeUseCase(std::shared_ptr<domain::node::NodeRepository> nodes, std::shared_ptr<NodeViewEnricher> enricher);
  dto::NodeDTO Execute(const shared::Context& ctx, const GetNodeQuery& q) override;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  std::shared_ptr<NodeViewEnricher> enricher_;
};

class ListNodesUseCase : public ListNodesExecutor {
 public:
  ListNodesUseCase(std::shared_ptr<domain::node::NodeRepository> nodes, std::shared_ptr<NodeViewEnricher> enricher,
                   shared::logger::LoggerPtr logger);
  ListNodesResult Execute(const shared::Context& ctx, const ListNodesQuery& q) override;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  std::shared_ptr<NodeViewEnricher> enricher_;
  shared::logger::LoggerPtr log_;
};

// Refused (409) while enabled forward rules lead to the node. The node's
// token is forgotten by every process's token check before the answer.
class DeleteNodeUseCase : public DeleteNodeExecutor {
 public:
  DeleteNodeUseCase(std::shared_ptr<domain::node::NodeRepository> nodes,
                    std::shared_ptr<domain::forward::Repository> rules,
                    std::shared_ptr<common::AgentTokenRevocation> revocation, shared::logger::LoggerPtr logger);
  DeleteNodeResult Execute(const shared::Context& ctx, const DeleteNodeCommand& c) override;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<common::AgentTokenRevocation> revocation_;
  shared::logger::LoggerPtr log_;
};

// A new token for the node, which revokes the old one: every process's
// token check forgets the old one before the answer (the memory of
// validated tokens), and it is announced on the invalidation channel.
class GenerateNodeTokenUseCase : public GenerateNodeTokenExecutor {
 public:
  GenerateNodeTokenUseCase(std::shared_ptr<domain::node::NodeRepository> nodes,
                           std::shared_ptr<invalidation::InvalidationPublisher> invalidation,
                           std::shared_ptr<common::AgentTokenRevocation> revocation);
  GenerateNodeTokenResult Execute(const shared::Context& ctx, const GenerateNodeTokenCommand& c) override;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  std::shared_ptr<invalidation::InvalidationPublisher> invalidation_;
  std::shared_ptr<common::AgentTokenRevocation> revocation_;
};

class GenerateNodeInstallScriptUseCase : public GenerateNodeInstallScriptExecutor {
 public:
  explicit GenerateNodeInstallScriptUseCase(std::shared_ptr<domain::node::NodeRepository> nodes);
  InstallCommandResult Execute(const shared::Context& ctx, const GenerateNodeInstallScriptQuery& q) override;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
};

// ---- owners

struct GetUserNodeQuery {
  std::uint64_t UserID = 0;
  std::string NodeSID;
};

struct ListUserNodesQuery {
  std::uint64_t UserID = 0;
  std::optional<std::string> Status;
  std::optional<std::string> Search;
  int Limit = 0;
  int Offset = 0;
  std::string SortBy;
  std::string SortOrder;
};

struct ListUserNodesResult {
  std::vector<dto::UserNodeDTO> Nodes;
  std::int64_t TotalCount = 0;
  int Limit = 0;
  int Offset = 0;
};

struct DeleteUserNodeCommand {
  std::uint64_t UserID = 0;
  std::string NodeSID;
};

struct RegenerateUserNodeTokenCommand {
  std::uint64_t UserID = 0;
  std::string NodeSID;
};

// Written with the field names as keys.
struct RegenerateUserNodeTokenResult {
  std::string NodeSID;
  std::string APIToken;
};
nlohmann::ordered_json ToJSON(const RegenerateUserNodeTokenResult& r);

struct GetUserNodeUsageQuery {
  std::uint64_t UserID = 0;
};

struct GetUserNodeUsageResult {
  std::int64_t NodeCount = 0;
  std::int64_t NodeLimit = 0;  // 0: no limit
};
nlohmann::ordered_json ToJSON(const GetUserNodeUsageResult& r);

struct GetUserNodeInstallScriptQuery {
  std::uint64_t UserID = 0;
  std::string NodeSID;
  std::string APIURL;
};

class GetUserNodeExecutor {
 public:
  virtual ~GetUserNodeExecutor() = default;
  virtual dto::UserNodeDTO Execute(const shared::Context& ctx, const GetUserNodeQuery& q) = 0;
};
class ListUserNodesExecutor {
 public:
  virtual ~ListUserNodesExecutor() = default;
  virtual ListUserNodesResult Execute(const shared::Context& ctx, const ListUserNodesQuery& q) = 0;
};
class DeleteUserNodeExecutor {
 public:
  virtual ~DeleteUserNodeExecutor() = default;
  virtual void Execute(const shared::Context& ctx, const DeleteUserNodeCommand& c) = 0;
};
class RegenerateUserNodeTokenExecutor {
 public:
  virtual ~RegenerateUserNodeTokenExecutor() = default;
  virtual RegenerateUserNodeTokenResult Execute(const shared::Context& ctx,
                                                const RegenerateUserNodeTokenCommand& c) = 0;
};
class GetUserNodeUsageExecutor {
 public:
  virtual ~GetUserNodeUsageExecutor() = default;
  virtual GetUserNodeUsageResult Execute(const shared::Context& ctx, const GetUserNodeUsageQuery& q) = 0;
};
class GetUserNodeInstallScriptExecutor {
 public:
  virtual ~GetUserNodeInstallScriptExecutor() = default;
  virtual InstallCommandResult Execute(const shared::Context& ctx, const GetUserNodeInstallScriptQuery& q) = 0;
};

class GetUserNodeUseCase : public GetUserNodeExecutor {
 public:
  explicit GetUserNodeUseCase(std::shared_ptr<domain::node::NodeRepository> nodes);
  dto::UserNodeDTO Execute(const shared::Context& ctx, const GetUserNodeQuery& q) override;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
};

class ListUserNodesUseCase : public ListUserNodesExecutor {
 public:
  ListUserNodesUseCase(std::shared_ptr<domain::node::NodeRepository> nodes, shared::logger::LoggerPtr logger);
  ListUserNodesResult Execute(const shared::Context& ctx, const ListUserNodesQuery& q) override;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  shared::logger::LoggerPtr log_;
};

// Refused (409) while enabled forward rules lead to the node, as for an
// administrator: they would lead to a node that no longer exists.
class DeleteUserNodeUseCase : public DeleteUserNodeExecutor {
 public:
  DeleteUserNodeUseCase(std::shared_ptr<domain::node::NodeRepository> nodes,
                        std::shared_ptr<domain::forward::Repository> rules,
                        std::shared_ptr<common::AgentTokenRevocation> revocation, shared::logger::LoggerPtr logger);
  void Execute(const shared::Context& ctx, const DeleteUserNodeCommand& c) override;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<common::AgentTokenRevocation> revocation_;
  shared::logger::LoggerPtr log_;
};

// The same for a user's own node.
class RegenerateUserNodeTokenUseCase : public RegenerateUserNodeTokenExecutor {
 public:
  RegenerateUserNodeTokenUseCase(std::shared_ptr<domain::node::NodeRepository> nodes,
                                 std::shared_ptr<invalidation::InvalidationPublisher> invalidation,
                                 std::shared_ptr<common::AgentTokenRevocation> revocation);
  RegenerateUserNodeTokenResult Execute(const shared::Context& ctx, const RegenerateUserNodeTokenCommand& c) override;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  std::shared_ptr<invalidation::InvalidationPublisher> invalidation_;
  std::shared_ptr<common::AgentTokenRevocation> revocation_;
};

// What a user's subscriptions allow of own nodes. Only subscriptions that
// are usable now count, and only their plans that reach nodes ("node" and
// "hybrid"; a "forward" plan grants none). A counted plan without a positive
// node limit makes the user unlimited; otherwise the largest limit wins.
struct NodeAllowance {
  bool HasSubscription = false;  // a subscription usable now
  bool HasPlan = false;          // a counted plan could be read
  bool Unlimited = false;
  std::int64_t Limit = 0;
};
// Throws "failed to get subscriptions: ..." when the subscriptions cannot be
// read; a plan that cannot be read is logged and skipped.
NodeAllowance ReadNodeAllowance(const shared::Context& ctx, domain::subscription::SubscriptionRepository& subscriptions,
                                domain::subscription::PlanRepository& plans, std::uint64_t user_id,
                                const shared::logger::LoggerPtr& log);

// The user's node count against the allowance (node_limit 0: no limit, or
// no plan that grants nodes).
class GetUserNodeUsageUseCase : public GetUserNodeUsageExecutor {
 public:
  GetUserNodeUsageUseCase(std::shared_ptr<domain::node::NodeRepository> nodes,
                          std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions,
                          std::shared_ptr<domain::subscription::PlanRepository> plans,
                          shared::logger::LoggerPtr logger);
  GetUserNodeUsageResult Execute(const shared::Context& ctx, const GetUserNodeUsageQuery& q) override;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
  shared::logger::LoggerPtr log_;
};

class GetUserNodeInstallScriptUseCase : public GetUserNodeInstallScriptExecutor {
 public:
  GetUserNodeInstallScriptUseCase(std::shared_ptr<domain::node::NodeRepository> nodes,
                                  shared::logger::LoggerPtr logger);
  InstallCommandResult Execute(const shared::Context& ctx, const GetUserNodeInstallScriptQuery& q) override;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  shared::logger::LoggerPtr log_;
};

// Paging of both lists: a limit below 1 becomes 20, above 100 becomes 100;
// a negative offset becomes 0; the page holds the offset.
struct Paging {
  int Limit = 20;
  int Offset = 0;
  int Page = 1;
};
Paging NormalizePaging(int limit, int offset);

}  // namespace tavok::application::node
