#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::node {

struct ValidateNodeTokenCommand {
  std::string PlainToken;
  std::string IPAddress;  // not read
};

struct ValidateNodeTokenResult {
  std::uint64_t NodeID = 0;
  std::string NodeSID;
  std::string Name;
};

class ValidateNodeTokenExecutor {
 public:
  virtual ~ValidateNodeTokenExecutor() = default;
  virtual ValidateNodeTokenResult Execute(const shared::Context& ctx, const ValidateNodeTokenCommand& cmd) = 0;
};

// Turns a node agent's plain token into its node: the node whose stored
// hash equals the token's SHA-256, compared in constant time. Every request
// is checked anew (a regenerated token stops working at once); a node
// authenticates whatever its status, so only a new token revokes an agent.
// Throws errors::Error "invalid token" or "token verification failed".
// Neither the token nor its hash is ever logged.
class ValidateNodeTokenUseCase final : public ValidateNodeTokenExecutor {
 public:
  ValidateNodeTokenUseCase(std::shared_ptr<NodeTokenSource> nodes, shared::logger::LoggerPtr logger);
  ValidateNodeTokenResult Execute(const shared::Context& ctx, const ValidateNodeTokenCommand& cmd) override;

 private:
  std::shared_ptr<NodeTokenSource> nodes_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::node
