#pragma once

#include "internal/shared/errors/app_error.hpp"

namespace tavok::domain::resource {

// The refusals of the resource-group operations. Each is told to the client
// in plain words ({"type": "error", "message": ...}) with the status of its
// kind; a use case throws them as they are, never wrapped in its own words.

// No live group has the public id (404).
::tavok::shared::errors::AppError ErrGroupNotFound();
// A live group already has the name (409).
::tavok::shared::errors::AppError ErrGroupNameExists();
// The group was saved or deleted by someone else after it was read (409).
::tavok::shared::errors::AppError ErrVersionConflict();
// Forward agents join only groups of "forward" plans (400).
::tavok::shared::errors::AppError ErrGroupPlanTypeMismatchForward();
// Forward rules and nodes join only groups of "node" and "hybrid" plans (400).
::tavok::shared::errors::AppError ErrForwardPlanCannotBindRules();
::tavok::shared::errors::AppError ErrForwardPlanCannotBindNodes();
// The group's plan is gone, so the kinds of member it takes are unknown (400).
::tavok::shared::errors::AppError ErrPlanNotFoundForGroup();

}  // namespace tavok::domain::resource
