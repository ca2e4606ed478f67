/*
 * Builds the list of credentials a node accepts: the entries made from its active subscribers,
 * then, for Shadowsocks and Trojan, one forwarding entry at the end. The node is read first
 * because its protocol and encryption method shape both parts. If either store read fails the call
 * throws, so a caller does not get a shortened list that looks complete.
 */
#include "internal/application/node/usecases/get_node_subscriptions_use_case.hpp"

#include <utility>

#include "internal/domain/node/server_credentials.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::node {

namespace errors = shared::errors;

GetNodeSubscriptionsUseCase::GetNodeSubscriptionsUseCase(
    std::shared_ptr<NodeSubscriberSource> subscriptions, std::shared_ptr<NodeReader> nodes, SecretSource secret,
    std::shared_ptr<const domain::node::NodeServerCredentials> credentials, shared::logger::LoggerPtr logger)
    : subscriptions_(std::move(subscriptions)),
      nodes_(std::move(nodes)),
      secret_(std::move(secret)),
      credentials_(std::move(credentials)),
      logger_(std::move(logger)) {}

std::vector<NodeSubscriptionInfo> GetNodeSubscriptionsUseCase::Execute(const shared::Context& ctx,
                                                                       std::uint64_t node_id) {
  if (node_id == 0) throw errors::Error("node_id is required");
  domain::node::NodePtr node;
  // A null node takes the same branch as a thrown failure.
  if (auto failure = errors::Capture([&] { node = nodes_->GetByID(ctx, node_id); }); failure || !node) {
    logger_->Error("failed to get node", "error", failure, "node_id", node_id);
    if (shared::db::IsUnavailable(failure)) throw shared::db::StoreUnavailable("failed to retrieve node", failure);
    throw errors::Error("failed to retrieve node");
  }
  const bool shadowsocks = node->Protocol().IsShadowsocks();
  // Stays empty for other protocols, whose encryption settings are not read.
  const std::string method = shadowsocks ? node->EncryptionConfig().Method() : std::string();

  std::vector<NodeSubscriber> subscribers;
  if (auto failure =
          errors::Capture([&] { subscribers = subscriptions_->GetActiveSubscriptionsByNodeID(ctx, node_id); })) {
    logger_->Error("failed to get node subscriptions", "error", failure, "node_id", node_id);
    if (shared::db::IsUnavailable(failure)) {
      throw shared::db::StoreUnavailable("failed to retrieve subscriptions for node", failure);
    }
    throw errors::Error("failed to retrieve subscriptions for node");
  }

  // The secret is fetched once, after both reads, so all subscriber entries in one answer are made
  // with the same key even if it changes meanwhile.
  auto list = ToNodeSubscriptionsResponse(subscribers, secret_(), method);
  std::string server_password;
  if (shadowsocks) server_password = credentials_->GenerateShadowsocksServerPassword(node->TokenHash(), method);
  if (node->Protocol().IsTrojan()) server_password = credentials_->GenerateTrojanServerPassword(node->TokenHash());
  // An empty password means there is no server credential to offer, as for any protocol other than
  // the two above, so no entry is added.
  if (!server_password.empty()) list.push_back(NodeForwardingEntry(node->SID(), std::move(server_password)));

  // Counts the whole list, forwarding entry included.
  logger_->Debug("node subscriptions retrieved", "node_id", node_id, "subscription_count", list.size());
  return list;
}

}  // namespace tavok::application::node
