/*
 * Checks a node agent's token by its SHA-256 hash against the node store, and falls back on
 * recently validated tokens while the store is unavailable. Execute answers one request: a good
 * answer is remembered, a refusal is passed on to the same memory, and only an unavailable store
 * lets a remembered token stand in. RecheckConnected repeats the lookup for remembered tokens of
 * connected nodes, so both paths feed one shared memory. In both, a ticket is drawn before the
 * lookup and handed in with a successful result.
 */
#include "internal/application/node/usecases/validate_node_token_use_case.hpp"

#include <utility>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"

namespace tavok::application::node {

namespace {

// True only for an application error of type NotFound, the store's definite answer that no node
// has this hash; a failure that is no application error gives false.
bool IsRefusal(const std::exception_ptr& failure) {
  const auto refusal = shared::errors::GetAppError(failure);
  return refusal && refusal->Type() == shared::errors::ErrorType::NotFound;
}

}  // namespace

// The logger parameter is already moved from when remembered_ is built, so that one reads the
// member logger_; logger_ must therefore stay declared before remembered_ in the class.
ValidateNodeTokenUseCase::ValidateNodeTokenUseCase(std::shared_ptr<NodeTokenSource> nodes,
                                                   std::shared_ptr<common::ValidatedTokenStore> remembered,
                                                   shared::logger::LoggerPtr logger,
                                                   std::shared_ptr<shared::utils::TaskLane> lookups,
                                                   std::chrono::milliseconds bound,
                                                   common::RememberedTokens::Options memory)
    : nodes_(std::move(nodes)),
      logger_(std::move(logger)),
      lookups_(std::move(lookups), bound),
      remembered_(std::move(remembered), common::kNodeAgents, logger_, std::move(memory)) {}

ValidateNodeTokenResult ValidateNodeTokenUseCase::Execute(const shared::Context& ctx,
                                                          const ValidateNodeTokenCommand& cmd) {
  const std::string hash = shared::utils::SHA256Hex(cmd.PlainToken);
  const auto ticket = remembered_.Before(ctx, hash);
  NodeData node;
  // The inner lambda owns copies of the store pointer, context and hash, so the task does not
  // depend on this frame; node is assigned only after Call has returned.
  if (auto failure = shared::errors::Capture(
          [&] { node = lookups_.Call([nodes = nodes_, ctx, hash] { return nodes->GetByTokenHash(ctx, hash); }); })) {
    if (IsRefusal(failure)) {
      // Recorded where the refusal is answered (the token middleware), once.
      remembered_.Refused(ctx, hash);
      throw shared::errors::Error("invalid token");
    }
    if (!shared::db::IsUnavailable(failure)) {
      // The store answered, with a node it cannot read: retrying changes
      // nothing, and no outage is to be ridden out. The agent is refused as
      // for a token that fails, and the operator told which row to mend,
      // once a minute per node (its agent asks on and on).
      remembered_.Refused(ctx, hash);
      if (const auto row = shared::errors::FindError<shared::db::UnreadableRow>(failure)) {
        remembered_.Records().WriteLast(shared::logger::Level::Error, "node cannot be read, its agent's token refused",
                                        shared::logger::MakeFields("node_id", row->ID()), "node_sid", row->SID(),
                                        "field", row->Field(), "error", failure);
      } else {
        remembered_.Records().WriteLast(shared::logger::Level::Error, "node token lookup failed, token refused", {},
                                        "error", failure);
      }
      throw shared::errors::Error("invalid token");
    }
    // Every request of every agent while the database stalls: once a minute.
    if (auto known = remembered_.Recall(ctx, hash)) {
      remembered_.Records().WriteLast(shared::logger::Level::Warn,
                                      "node token store unavailable, token accepted from recent validation", {},
                                      "node_id", known->ID, "error", failure);
      // The last field is true only here, marking an answer from memory; the normal path returns
      // false.
      return ValidateNodeTokenResult{known->ID, known->SID, known->Name, true};
    }
    remembered_.Records().WriteLast(shared::logger::Level::Error, "node token store unavailable", {}, "error", failure);
    // Nothing is marked refused on this path, since an outage says nothing about the token.
    throw shared::db::StoreUnavailable("service unavailable");
  }
  // The row was found by hash, yet its hash is compared again, in constant time so that timing
  // does not show how much matched.
  if (!shared::utils::ConstantTimeEquals(hash, node.TokenHash)) {
    remembered_.Refused(ctx, hash);
    throw shared::errors::Error("token verification failed");
  }
  logger_->Debug("node token validated", "node_id", node.ID);
  remembered_.Validated(ctx, hash, {node.ID, node.SID, node.Name}, ticket);
  return ValidateNodeTokenResult{node.ID, node.SID, node.Name, false};
}

void ValidateNodeTokenUseCase::RecheckConnected(const std::function<bool(std::uint64_t)>& connected) {
  const auto ctx = shared::Context::Background();
  for (const std::string& hash : remembered_.DueForRecheck(connected)) {
    const auto ticket = remembered_.Before(ctx, hash);
    NodeData node;
    if (auto failure = shared::errors::Capture(
            [&] { node = lookups_.Call([nodes = nodes_, ctx, hash] { return nodes->GetByTokenHash(ctx, hash); }); })) {
      // Any failure other than unavailability settles the token as refused, as in Execute, and the
      // loop goes on.
      if (IsRefusal(failure) || !shared::db::IsUnavailable(failure)) {
        remembered_.Refused(ctx, hash);
        continue;
      }
      // The store does not answer: the rest wait for the next round.
      logger_->Debug("connected nodes' tokens not checked again: store unavailable", "error", failure);
      // If the second of three due hashes meets an outage, the first keeps its new result and the
      // other two stay as they were.
      return;
    }
    if (!shared::utils::ConstantTimeEquals(hash, node.TokenHash)) {
      remembered_.Refused(ctx, hash);
      continue;
    }
    remembered_.Validated(ctx, hash, {node.ID, node.SID, node.Name}, ticket);
  }
}

}  // namespace tavok::application::node
