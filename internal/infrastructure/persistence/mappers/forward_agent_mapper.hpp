#pragma once

#include <vector>

#include "internal/domain/forward/forward_agent.hpp"
#include "internal/infrastructure/persistence/models/forward_agent_model.hpp"

namespace tavok::infrastructure::persistence::mappers {

// Converts between a forward_agents row and the ForwardAgent aggregate.
// Holds no state.
class ForwardAgentMapperImpl {
 public:
  // A port range without entries and an empty protocol list are stored as
  // NULL. The plain token is not stored.
  models::ForwardAgentModel ToModel(const domain::forward::ForwardAgent& agent) const;
  // Blocked protocols pass through NewBlockedProtocols (unknown names drop
  // out). Throws shared::db::UnreadableRow naming the column: "invalid agent
  // status: <s>", "failed to parse allowed_port_range: ...", "failed to
  // parse blocked_protocols: ..." or "failed to reconstruct forward agent
  // entity: ...".
  domain::forward::ForwardAgent ToEntity(const models::ForwardAgentModel& model) const;
  // The first failure throws "failed to map model ID <id>: ...".
  std::vector<domain::forward::ForwardAgent> ToEntities(const std::vector<models::ForwardAgentModel>& models) const;
};

}  // namespace tavok::infrastructure::persistence::mappers
