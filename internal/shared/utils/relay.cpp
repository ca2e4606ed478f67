/*
 * The first unbound relay throws and ends the walk; an empty list passes.
 */
#include "internal/shared/utils/relay.hpp"

namespace tavok::shared::utils {

void CheckRelaysBound(const std::vector<std::shared_ptr<RelayBase>>& relays) {
  for (const auto& relay : relays) {
    relay->CheckBound();
  }
}

}  // namespace tavok::shared::utils
