#include "internal/application/node/usecases/validate_node_token_use_case.hpp"

#include <utility>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"

namespace tavok::application::node {

namespace {

// Store lookups that may wait on a stalled database at once.
constexpr std::size_t kLookupThreads = 4;

}  // namespace

ValidateNodeTokenUseCase::ValidateNodeTokenUseCase(std::shared_ptr<NodeTokenSource> nodes,
                                                   shared::logger::LoggerPtr logger, std::chrono::milliseconds bound)
    : nodes_(std::move(nodes)), logger_(std::move(logger)), lookups_(kLookupThreads, bound) {}

ValidateNodeTokenResult ValidateNodeTokenUseCase::Execute(const shared::Context& ctx,
                                                          const ValidateNodeTokenCommand& cmd) {
  const std::string hash = shared::utils::SHA256Hex(cmd.PlainToken);
  NodeData node;
  if (auto failure = shared::errors::Capture([&] {
        node = lookups_.Call([nodes = nodes_, ctx, hash] { return nodes->GetByTokenHash(ctx, hash); });
      })) {
    const auto refusal = shared::errors::GetAppError(failure);
    if (refusal && refusal->Type() == shared::errors::ErrorType::NotFound) {
      validated_->ForgetToken(hash);
      logger_->Warn("node token not found", "error", failure);
      throw shared::errors::Error("invalid token");
    }
    if (auto known = validated_->Get(hash)) {
      logger_->Warn("node token store unavailable, token accepted from recent validation", "node_id", known->NodeID,
                    "error", failure);
      return *known;
    }
    logger_->Error("node token store unavailable", "error", failure);
    throw common::StoreUnavailable("service unavailable");
  }
  if (!shared::utils::ConstantTimeEquals(hash, node.TokenHash)) {
    validated_->ForgetToken(hash);
    logger_->Warn("token verification failed", "node_id", node.ID);
    throw shared::errors::Error("token verification failed");
  }
  logger_->Debug("node token validated", "node_id", node.ID);
  ValidateNodeTokenResult result{node.ID, node.SID, node.Name};
  validated_->Put(hash, node.ID, result);
  return result;
}

}  // namespace tavok::application::node
