#pragma once

#include <vector>

#include "internal/domain/forward/forward_rule.hpp"
#include "internal/infrastructure/persistence/models/forward_rule_model.hpp"

namespace tavok::infrastructure::persistence::mappers {

// Converts between a forward_rules row and the ForwardRule aggregate. Holds
// no state. Nothing is repaired: a row that does not read whole throws.
class ForwardRuleMapperImpl {
 public:
  // Empty lists and maps are stored as NULL, an exit agent of 0 as NULL, an
  // empty tunnel type as "ws", the multiplier to four decimal places.
  models::ForwardRuleModel ToModel(const domain::forward::ForwardRule& rule) const;
  // Throws errors::Error "invalid protocol: <p>", "invalid status: <s>",
  // "invalid rule type: <t>", "failed to parse chain_agent_ids: ...",
  // "failed to parse chain_port_config: ...", "failed to parse agent ID in
  // chain_port_config: ...", "failed to parse group_ids: ...", "failed to
  // parse traffic_multiplier: ..." or "failed to reconstruct forward rule
  // entity: ...".
  domain::forward::ForwardRule ToEntity(const models::ForwardRuleModel& model) const;
  // Maps each row in order; the first failure throws "failed to map model ID
  // <id>: ...".
  std::vector<domain::forward::ForwardRule> ToEntities(const std::vector<models::ForwardRuleModel>& models) const;
};

}  // namespace tavok::infrastructure::persistence::mappers
