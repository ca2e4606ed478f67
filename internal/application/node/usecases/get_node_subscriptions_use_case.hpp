#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/application/node/dto/node_subscription_dto.hpp"
#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::domain::node {
class NodeServerCredentials;
}

namespace tavok::application::node {

class GetNodeSubscriptionsExecutor {
 public:
  virtual ~GetNodeSubscriptionsExecutor() = default;
  virtual std::vector<NodeSubscriptionInfo> Execute(const shared::Context& ctx, std::uint64_t node_id) = 0;
};

// The subscribers a node admits with their passwords, and, for Trojan and
// Shadowsocks nodes, the entry other nodes forward through. The HMAC key
// (auth.jwt.secret) is read anew on every call, so changing it changes
// every password at the next request.
class GetNodeSubscriptionsUseCase final : public GetNodeSubscriptionsExecutor {
 public:
  using SecretSource = std::function<std::string()>;

  GetNodeSubscriptionsUseCase(std::shared_ptr<NodeSubscriberSource> subscriptions, std::shared_ptr<NodeReader> nodes,
                              SecretSource secret,
                              std::shared_ptr<const domain::node::NodeServerCredentials> credentials,
                              shared::logger::LoggerPtr logger);
  std::vector<NodeSubscriptionInfo> Execute(const shared::Context& ctx, std::uint64_t node_id) override;

 private:
  std::shared_ptr<NodeSubscriberSource> subscriptions_;
  std::shared_ptr<NodeReader> nodes_;
  SecretSource secret_;
  std::shared_ptr<const domain::node::NodeServerCredentials> credentials_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::node
