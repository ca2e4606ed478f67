/*
 * Assembles node management: it builds shared helpers over the stores, then hands them to the
 * administrator's handler and the users' handler. Both handlers work on the same node store,
 * change announcer and token revocation, so a change made through either takes the same path
 * onward. The returned struct shares ownership of the store, the announcer and the administrator's
 * update use case, so other parts can use the same instances.
 */
#include "internal/interfaces/http/wire/node.hpp"

#include <stdexcept>

#include "internal/application/common/services/agent_token_checks.hpp"
#include "internal/application/node/usecases/create_node_use_cases.hpp"
#include "internal/application/node/usecases/node_query_use_cases.hpp"
#include "internal/application/node/usecases/update_node_use_cases.hpp"
#include "internal/infrastructure/adapters/node_group_directory_adapter.hpp"
#include "internal/interfaces/http/handlers/node_handler.hpp"
#include "internal/interfaces/http/wire/stores.hpp"
#include "internal/shared/config/config.hpp"

namespace tavok::interfaces::http::wire {

namespace node_app = application::node;

NodeDeps NewNode(const shared::config::Config& cfg, const shared::logger::LoggerPtr& logger, const Stores& stores,
                 const NodeSources& sources, const NodeOverrides& overrides) {
  NodeDeps d;
  const std::string api_url = cfg.Server.GetBaseURL();
  d.NodeRepo = stores.Nodes;
  // An alias of the member in d, not a copy, so d must stay whole until the last use case below is
  // built.
  const auto& nodes = d.NodeRepo;
  const auto groups = std::make_shared<infrastructure::adapters::NodeGroupDirectoryAdapter>(stores.ResourceGroups);

  // A missing token memory is refused here, at assembly, because the delete and token use cases of
  // both handlers depend on the revocation built from it.
  if (!sources.ValidatedTokens) throw std::invalid_argument("NewNode: the memory of validated tokens is not given");
  const auto revocation = std::make_shared<application::common::RevokeRememberedTokens>(
      sources.ValidatedTokens, application::common::kNodeAgents);
  // Each notifier is chosen on its own: with only overrides.ConfigChanges set, configuration
  // pushes go to the override while address changes still go to the port from sources.
  d.ChangeAnnouncer = std::make_shared<node_app::NodeChangeAnnouncer>(
      overrides.ConfigChanges ? overrides.ConfigChanges : sources.ConfigChanges,
      overrides.AddressChanges ? overrides.AddressChanges : sources.AddressChanges, logger);
  auto enricher =
      std::make_shared<node_app::NodeViewEnricher>(groups, sources.LiveStatus, sources.LatestVersion, logger);

  // Kept in d as well as passed to the handler, so updates from elsewhere in the process run
  // through the same instance.
  d.UpdateNodeUC = std::make_shared<node_app::UpdateNodeUseCase>(nodes, groups, stores.Plans, d.ChangeAnnouncer, logger,
                                                                 sources.Records);
  d.NodeHandler = std::make_shared<handlers::NodeHandler>(
      std::make_shared<node_app::CreateNodeUseCase>(nodes, logger),
      std::make_shared<node_app::GetNodeUseCase>(nodes, enricher), d.UpdateNodeUC,
      std::make_shared<node_app::DeleteNodeUseCase>(nodes, stores.ForwardRules, revocation, logger),
      std::make_shared<node_app::ListNodesUseCase>(nodes, enricher, logger),
      std::make_shared<node_app::GenerateNodeTokenUseCase>(nodes, sources.Invalidation, revocation),
      std::make_shared<node_app::GenerateNodeInstallScriptUseCase>(nodes), api_url, logger);

  d.UserNodeHandler = std::make_shared<handlers::UserNodeHandler>(
      std::make_shared<node_app::CreateUserNodeUseCase>(nodes, logger),
      std::make_shared<node_app::ListUserNodesUseCase>(nodes, logger),
      std::make_shared<node_app::GetUserNodeUseCase>(nodes),
      std::make_shared<node_app::UpdateUserNodeUseCase>(nodes, d.ChangeAnnouncer, logger, sources.Records),
      std::make_shared<node_app::DeleteUserNodeUseCase>(nodes, stores.ForwardRules, revocation, logger),
      std::make_shared<node_app::RegenerateUserNodeTokenUseCase>(nodes, sources.Invalidation, revocation),
      std::make_shared<node_app::GetUserNodeUsageUseCase>(nodes, stores.Subscriptions, stores.Plans, logger),
      std::make_shared<node_app::GetUserNodeInstallScriptUseCase>(nodes, logger), api_url, logger);
  return d;
}

}  // namespace tavok::interfaces::http::wire
