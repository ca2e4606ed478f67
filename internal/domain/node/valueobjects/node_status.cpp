/*
 * Decides status moves from the current status; an unknown text, as current status or as target,
 * allows no move.
 */
#include "internal/domain/node/valueobjects/node_status.hpp"

namespace tavok::domain::node::valueobjects {

bool NodeStatus::CanTransitionTo(const NodeStatus& target) const {
  if (IsInactive()) return target.IsActive();
  if (IsActive()) return target.IsInactive() || target.IsMaintenance();
  if (IsMaintenance()) return target.IsActive() || target.IsInactive();
  return false;
}

}  // namespace tavok::domain::node::valueobjects
