#pragma once

#include <cstdint>
#include <memory>

#include "internal/domain/forward/repository.hpp"

namespace tavok::application::forward {

// What deleting a node asks of forwarding: a node stays while any rule, of
// any status, aims at it; a disabled rule would otherwise be left pointing
// at nothing and fail when it is enabled again.
class NodeRuleReferences {
 public:
  explicit NodeRuleReferences(std::shared_ptr<domain::forward::Repository> rules);

  // Throws the conflict "cannot delete node: <n> forward rule(s) use this
  // node as target", or "failed to check node references: <cause>".
  void CheckDeletable(const domain::forward::Context& ctx, std::uint64_t node_id) const;

 private:
  std::shared_ptr<domain::forward::Repository> rules_;
};

}  // namespace tavok::application::forward
