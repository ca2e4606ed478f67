/*
 * Loads one node, gathers the nodes its route configuration refers to, and turns them into one
 * configuration record. Failing to load the node itself ends the call with an error, while failing
 * to load the referenced ones only leaves them out. Server passwords come from a callback handed
 * to the converter, and a requested node_type is applied last, on the finished record.
 */
#include "internal/application/node/usecases/get_node_config_use_case.hpp"

#include <utility>

#include "internal/domain/node/server_credentials.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::node {

namespace errors = shared::errors;

GetNodeConfigUseCase::GetNodeConfigUseCase(std::shared_ptr<NodeReader> nodes,
                                           std::shared_ptr<const domain::node::NodeServerCredentials> credentials,
                                           shared::logger::LoggerPtr logger)
    : nodes_(std::move(nodes)), credentials_(std::move(credentials)), logger_(std::move(logger)) {}

NodeConfigResponse GetNodeConfigUseCase::Execute(const shared::Context& ctx, std::uint64_t node_id,
                                                 const std::string& node_type) {
  if (node_id == 0) throw errors::Error("node_id is required");
  domain::node::NodePtr node;
  // Capture turns a throw into a value, so a failed lookup and a null node share this branch;
  // inside it, an empty failure means the store answered without a node.
  if (auto failure = errors::Capture([&] { node = nodes_->GetByID(ctx, node_id); }); failure || !node) {
    logger_->Error("failed to get node configuration", "error", failure, "node_id", node_id);
    // Only a node that is really gone is "not found": an agent told so
    // takes its node for deleted. A store that cannot answer says nothing
    // about the node.
    if (!failure || errors::IsNotFoundError(failure)) {
      throw errors::NewUntypedError(errors::ErrorType::NotFound, "node not found");
    }
    // Keeps an unavailable store apart from other failures, which end in the plain error below.
    if (shared::db::IsUnavailable(failure)) throw shared::db::StoreUnavailable("failed to get node", failure);
    throw errors::Error("failed to get node");
  }

  std::vector<domain::node::NodePtr> referenced;
  if (node->RouteConfig() && node->RouteConfig()->HasNodeReferences()) {
    const auto sids = node->RouteConfig()->GetReferencedNodeSIDs();
    if (auto failure = errors::Capture([&] { referenced = nodes_->GetBySIDs(ctx, sids); })) {
      logger_->Warn("failed to fetch referenced nodes", "node_id", node_id, "referenced_sids", sids, "error", failure);
      // The record is then built with no referenced nodes instead of failing the whole request.
      referenced.clear();
    }
  }

  const auto& credentials = *credentials_;
  auto config = *ToNodeConfigResponse(
      node.get(), referenced,
      [&credentials](const domain::node::Node& n) {
        // The method and token hash are those of the node passed in, not of the node being
        // configured. Protocols other than these two get an empty password.
        if (n.Protocol().IsShadowsocks()) {
          return credentials.GenerateShadowsocksServerPassword(n.TokenHash(), n.EncryptionConfig().Method());
        }
        if (n.Protocol().IsTrojan()) return credentials.GenerateTrojanServerPassword(n.TokenHash());
        return std::string();
      },
      credentials);
  // Set after the conversion, so the passwords above still follow each node's stored protocol.
  if (!node_type.empty()) config.Protocol = node_type;

  logger_->Debug("node configuration retrieved", "node_id", node_id, "protocol", config.Protocol);
  for (std::size_t i = 0; i < config.Outbounds.size(); ++i) {
    const auto& o = config.Outbounds[i];
    // Logs whether a password is set and how long it is, but not its text.
    logger_->Info("outbound configuration", "index", i, "tag", o.Tag, "type", o.Type, "server", o.Server, "port",
                  o.ServerPort, "password_set", !o.Password.empty(), "password_len", o.Password.size());
  }
  return config;
}

}  // namespace tavok::application::node
