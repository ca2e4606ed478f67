/*
 * Works out the address a rule's traffic would finally go to and decides whether that rule may use
 * it. EffectiveTarget turns a rule into an address, reading the node store when the rule names a
 * node. HeldBack applies the public-address test to such an address, and CheckEnable chains the
 * two and throws the outcome. The free functions hold no state, so a caller that already has a
 * node or an address can use them without the store.
 */
#include "internal/application/forward/rule_targets.hpp"

#include <utility>

#include "internal/domain/forward/address.hpp"
#include "internal/domain/node/node.hpp"
#include "internal/domain/node/repository.hpp"

namespace tavok::application::forward {

namespace errors = shared::errors;
using domain::forward::ForwardRule;

bool TargetIsJudged(const ForwardRule& rule) { return rule.IsUserOwned() || rule.IsSubscriptionBound(); }

TargetNode TargetNodeOf(const domain::node::Node& node) {
  return TargetNode{node.ServerAddress(), node.PublicIPv4().value_or(""), node.PublicIPv6().value_or(""),
                    node.AgentPort()};
}

std::optional<errors::AppError> TargetRefusal(std::string_view target, bool node_target) {
  if (target.empty() || domain::forward::IsPublicTarget(target)) return std::nullopt;
  return errors::NewValidationError(
      node_target ? "target node address must be a public address" : "target address must be a public address",
      std::string(target));
}

std::optional<errors::AppError> HeldBack(const ForwardRule& rule, std::string_view effective_target) {
  if (!TargetIsJudged(rule)) return std::nullopt;
  return TargetRefusal(effective_target, rule.HasTargetNode());
}

errors::AppError TargetNodeGone() { return errors::NewValidationError("target node not found"); }

RuleTargets::RuleTargets(std::shared_ptr<domain::node::NodeRepository> nodes) : nodes_(std::move(nodes)) {}

std::optional<std::string> RuleTargets::EffectiveTarget(const Context& ctx, const ForwardRule& rule) const {
  if (!rule.HasTargetNode()) return rule.TargetAddress();
  domain::node::NodePtr node;
  if (auto failure = errors::Capture([&] { node = nodes_->GetByID(ctx, *rule.TargetNodeID()); })) {
    // The store tells an absent node by a not-found error.
    const auto e = errors::GetAppError(failure);
    // Wrap rethrows, so a not-found failure is what falls through, leaving node null and giving
    // the same empty result as a null from the store.
    if (!e || e->Type() != errors::ErrorType::NotFound) errors::Wrap("failed to get target node", failure);
  }
  if (!node) return std::nullopt;
  return ResolveNodeAddress(TargetNodeOf(*node), rule.IPVersion().String());
}

void RuleTargets::CheckEnable(const Context& ctx, const ForwardRule& rule) const {
  const std::optional<std::string> target = EffectiveTarget(ctx, rule);
  // Tested before HeldBack, so a rule exempt from the judgement cannot be enabled either once its
  // node is gone.
  if (!target) throw TargetNodeGone();
  if (auto refusal = HeldBack(rule, *target)) throw *refusal;
}

}  // namespace tavok::application::forward
