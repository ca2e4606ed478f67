/*
 * Accepts a rule type when one of its four exact-text predicates holds, so empty text fails.
 */
#include "internal/domain/forward/valueobjects/forward_values.hpp"

namespace tavok::domain::forward::valueobjects {

bool ForwardRuleType::IsValid() const { return IsDirect() || IsEntry() || IsChain() || IsDirectChain(); }

}  // namespace tavok::domain::forward::valueobjects
