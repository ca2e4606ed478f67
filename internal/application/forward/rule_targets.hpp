#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/domain/forward/forward_rule.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::domain::node {
class Node;
class NodeRepository;
}  // namespace tavok::domain::node

// Where the rules of users and of subscriptions may send: one judgement of
// the target an agent is actually given (the address, or the target node's
// address for the rule's IP version), at creation, update and enable and
// again at every push and pull, since a node's address may change after.
namespace tavok::application::forward {

// The rules whose target is judged: those of users and of subscriptions.
// An administrator's own rules may send anywhere.
bool TargetIsJudged(const domain::forward::ForwardRule& rule);

// A node as rules reach it.
TargetNode TargetNodeOf(const domain::node::Node& node);

// The 400 for an effective target that a judged rule may not send to:
// "target address must be a public address" or "target node address must be
// a public address", with the target as details. None for a public target,
// and none for an empty one (a node with no address yet: nothing is sent).
std::optional<shared::errors::AppError> TargetRefusal(std::string_view target, bool node_target);

// Why the rule is kept from its agents: the refusal of its effective target
// when the rule is judged; none otherwise.
std::optional<shared::errors::AppError> HeldBack(const domain::forward::ForwardRule& rule,
                                                 std::string_view effective_target);

// "target node not found": the node a rule targets is gone.
shared::errors::AppError TargetNodeGone();

// The node reads of the judgement, over the node store.
class RuleTargets {
 public:
  explicit RuleTargets(std::shared_ptr<domain::node::NodeRepository> nodes);

  // The address the rule's last agent is given: its target node's address
  // for the rule's IP version, else the rule's own address; none when the
  // target node is gone. A failing read throws.
  std::optional<std::string> EffectiveTarget(const Context& ctx, const domain::forward::ForwardRule& rule) const;

  // Before a rule is switched on: TargetNodeGone when its node is gone, the
  // refusal of its effective target when it is judged.
  void CheckEnable(const Context& ctx, const domain::forward::ForwardRule& rule) const;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
};

}  // namespace tavok::application::forward
