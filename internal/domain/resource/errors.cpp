/*
 * Builds the resource-group refusals, each call returning a fresh error by value that pairs a kind
 * with a fixed message. The kind decides the status the client sees, so changing it changes the
 * answer as well as the wording.
 */
#include "internal/domain/resource/errors.hpp"

namespace tavok::domain::resource {

using ::tavok::shared::errors::ErrorType;
using ::tavok::shared::errors::NewUntypedError;

::tavok::shared::errors::AppError ErrGroupNotFound() {
  return NewUntypedError(ErrorType::NotFound, "resource group not found");
}

::tavok::shared::errors::AppError ErrGroupNameExists() {
  return NewUntypedError(ErrorType::Conflict, "resource group name already exists");
}

::tavok::shared::errors::AppError ErrVersionConflict() {
  // Shares the Conflict kind with the taken-name refusal, so only the message tells the two apart.
  return NewUntypedError(ErrorType::Conflict, "version conflict: resource group was modified");
}

::tavok::shared::errors::AppError ErrGroupPlanTypeMismatchForward() {
  return NewUntypedError(ErrorType::Validation,
                         "resource group's plan type is not forward, cannot add forward agent resources");
}

::tavok::shared::errors::AppError ErrForwardPlanCannotBindRules() {
  return NewUntypedError(
      ErrorType::Validation,
      "forward plan resource groups cannot bind forward rules, only node and hybrid plans support this");
}

::tavok::shared::errors::AppError ErrForwardPlanCannotBindNodes() {
  return NewUntypedError(
      ErrorType::Validation,
      "forward plan resource groups cannot bind node agents, only node and hybrid plans support this");
}

::tavok::shared::errors::AppError ErrPlanNotFoundForGroup() {
  // Validation rather than NotFound: the missing plan makes the request unacceptable, while the
  // group itself was found.
  return NewUntypedError(ErrorType::Validation, "plan not found for resource group");
}

}  // namespace tavok::domain::resource
