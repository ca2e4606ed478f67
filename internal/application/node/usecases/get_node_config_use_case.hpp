#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/application/node/dto/node_config_dto.hpp"
#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::domain::node {
class NodeServerCredentials;
}

namespace tavok::application::node {

class GetNodeConfigExecutor {
 public:
  virtual ~GetNodeConfigExecutor() = default;
  virtual NodeConfigResponse Execute(const shared::Context& ctx, std::uint64_t node_id,
                                     const std::string& node_type) = 0;
};

// A node's configuration record, with the nodes its routing rules send
// traffic to as outbounds (Shadowsocks and Trojan ones with their derived
// server passwords). A node that cannot be loaded, for whatever reason, is
// the untyped not-found "node not found"; a node_type replaces the
// protocol named in the record and nothing else.
class GetNodeConfigUseCase final : public GetNodeConfigExecutor {
 public:
  GetNodeConfigUseCase(std::shared_ptr<NodeReader> nodes,
                       std::shared_ptr<const domain::node::NodeServerCredentials> credentials,
                       shared::logger::LoggerPtr logger);
  NodeConfigResponse Execute(const shared::Context& ctx, std::uint64_t node_id, const std::string& node_type) override;

 private:
  std::shared_ptr<NodeReader> nodes_;
  std::shared_ptr<const domain::node::NodeServerCredentials> credentials_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::node
