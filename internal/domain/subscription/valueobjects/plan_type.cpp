/*
 * Checks a plan type text against the three accepted words; NewPlanType builds the object first
 * and returns it only if IsValid agrees.
 */
#include "internal/domain/subscription/valueobjects/plan_type.hpp"

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::subscription::valueobjects {

// The comparison is exact, so "Node" and an empty text are both invalid.
bool PlanType::IsValid() const { return IsNode() || IsForward() || IsHybrid(); }

PlanType NewPlanType(std::string_view value) {
  PlanType type{std::string(value)};
  if (!type.IsValid()) {
    throw ::tavok::shared::errors::Error("invalid plan type: " + ::tavok::shared::utils::Echo(value) +
                                         ", must be 'node', 'forward', or 'hybrid'");
  }
  return type;
}

}  // namespace tavok::domain::subscription::valueobjects
