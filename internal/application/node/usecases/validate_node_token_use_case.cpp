#include "internal/application/node/usecases/validate_node_token_use_case.hpp"

#include <utility>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"

namespace tavok::application::node {

ValidateNodeTokenUseCase::ValidateNodeTokenUseCase(std::shared_ptr<NodeTokenSource> nodes,
                                                   shared::logger::LoggerPtr logger)
    : nodes_(std::move(nodes)), logger_(std::move(logger)) {}

ValidateNodeTokenResult ValidateNodeTokenUseCase::Execute(const shared::Context& ctx,
                                                          const ValidateNodeTokenCommand& cmd) {
  const std::string hash = shared::utils::SHA256Hex(cmd.PlainToken);
  NodeData node;
  if (auto failure = shared::errors::Capture([&] { node = nodes_->GetByTokenHash(ctx, hash); })) {
    logger_->Warn("node token not found", "error", failure);
    throw shared::errors::Error("invalid token");
  }
  if (!shared::utils::ConstantTimeEquals(shared::utils::SHA256Hex(cmd.PlainToken), node.TokenHash)) {
    logger_->Warn("token verification failed", "node_id", node.ID);
    throw shared::errors::Error("token verification failed");
  }
  logger_->Debug("node token validated", "node_id", node.ID);
  return ValidateNodeTokenResult{node.ID, node.SID, node.Name};
}

}  // namespace tavok::application::node
