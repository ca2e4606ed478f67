/*
 * Holds the accepted template words and refuses other texts when a TemplateType is made through
 * NewTemplateType.
 */
#include "internal/domain/notification/valueobjects/template_type.hpp"

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::notification::valueobjects {

const std::set<std::string, std::less<>>& TemplateTypeWords::Valid() {
  // Initialised once, even under concurrent first calls, and alive until program exit, so the
  // returned reference stays usable.
  static const std::set<std::string, std::less<>> words = {"subscription_expiring", "system_maintenance", "welcome"};
  return words;
}

TemplateType NewTemplateType(std::string_view value) {
  TemplateType result{std::string(value)};
  if (!result.IsValid())
    throw ::tavok::shared::errors::Error("invalid template type: " + ::tavok::shared::utils::Echo(value));
  return result;
}

}  // namespace tavok::domain::notification::valueobjects
