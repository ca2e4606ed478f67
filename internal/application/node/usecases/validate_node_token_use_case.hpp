#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  // Admitted from the memory of validated tokens: the store did not answer
  // in time, so the request should not wait on it again.
  bool StoreUnavailable = false;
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
// When the store does not answer (shared::db::IsUnavailable) or takes longer
// than the bound (2 s), a token that the store validated within the last 10
// minutes, in any server process, is accepted from the shared memory of
// validated tokens, and any other throws shared::db::StoreUnavailable (503,
// not 401). A store that answers with a node it cannot read (a status or
// protocol outside its set: shared::db::UnreadableRow) is no outage: the
// token is refused ("invalid token"), with one error record naming the node
// and the column. Neither the token nor its hash is ever logged.
class ValidateNodeTokenUseCase final : public ValidateNodeTokenExecutor {
 public:
  ValidateNodeTokenUseCase(std::shared_ptr<NodeTokenSource> nodes,
                           std::shared_ptr<common::ValidatedTokenStore> remembered, shared::logger::LoggerPtr logger,
                           std::shared_ptr<shared::utils::TaskLane> lookups, std::chrono::milliseconds bound,
                           common::RememberedTokens::Options memory);
  ValidateNodeTokenResult Execute(const shared::Context& ctx, const ValidateNodeTokenCommand& cmd) override;

  // Checks again, with the store, the tokens of the nodes connected to this
  // process (`connected`) that no request has checked for a few minutes, so
  // that their memory outlives the connection's first check. A background
  // task calls it; it waits on the store at most the bound per token.
  void RecheckConnected(const std::function<bool(std::uint64_t)>& connected);

 private:
  std::shared_ptr<NodeTokenSource> nodes_;
  shared::logger::LoggerPtr logger_;
  common::BoundedLookups lookups_;
  common::RememberedTokens remembered_;
};

}  // namespace tavok::application::node
