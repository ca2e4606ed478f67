#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/application/common/services/agent_token_checks.hpp"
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
// When the store fails or takes longer than the bound (2 s), a token the
// store validated within the last 10 minutes is accepted from memory, and
// any other throws common::StoreUnavailable (503, not 401). Neither the
// token nor its hash is ever logged.
class ValidateNodeTokenUseCase final : public ValidateNodeTokenExecutor {
 public:
  ValidateNodeTokenUseCase(std::shared_ptr<NodeTokenSource> nodes, shared::logger::LoggerPtr logger,
                           std::chrono::milliseconds bound = common::kTokenLookupBound);
  ValidateNodeTokenResult Execute(const shared::Context& ctx, const ValidateNodeTokenCommand& cmd) override;

  // What keeps the remembered tokens true to the invalidation channel
  // (node changes); the composition hands it to the channel.
  std::shared_ptr<invalidation::InvalidationListener> Invalidations() const {
    return std::make_shared<common::ValidatedTokensInvalidation<ValidateNodeTokenResult>>(validated_,
                                                                                         invalidation::kKindNode);
  }

 private:
  std::shared_ptr<NodeTokenSource> nodes_;
  shared::logger::LoggerPtr logger_;
  common::BoundedLookups lookups_;
  std::shared_ptr<common::ValidatedTokens<ValidateNodeTokenResult>> validated_ =
      std::make_shared<common::ValidatedTokens<ValidateNodeTokenResult>>();
};

}  // namespace tavok::application::node
