/*
 * Guards the deletion of a node by listing the forward rules that target it and throwing a
 * conflict that carries their number.
 */
#include "internal/application/forward/usecases/node_rule_references.hpp"

#include <string>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::forward {

namespace errors = shared::errors;

NodeRuleReferences::NodeRuleReferences(std::shared_ptr<domain::forward::Repository> rules) : rules_(std::move(rules)) {}

void NodeRuleReferences::CheckDeletable(const domain::forward::Context& ctx, std::uint64_t node_id) const {
  // A failed lookup throws here, so an unread list is not taken for an empty one.
  const auto rules =
      errors::WrapErrors("failed to check node references", [&] { return rules_->ListByTargetNodeID(ctx, node_id); });
  if (!rules.empty()) {
    throw errors::NewConflictError("cannot delete node: " + std::to_string(rules.size()) +
                                   " forward rule(s) use this node as target");
  }
}

}  // namespace tavok::application::forward
