/*
 * Checks incoming texts against the notification words, so a value returned by NewNotificationType
 * is one of the set.
 */
#include "internal/domain/notification/valueobjects/notification_type.hpp"

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::notification::valueobjects {

const std::set<std::string, std::less<>>& NotificationTypeWords::Valid() {
  static const std::set<std::string, std::less<>> words = {"system", "activity", "subscription", "template",
                                                           "announcement"};
  return words;
}

NotificationType NewNotificationType(std::string_view value) {
  // The constructor accepts any text, so the check has to come after it. Matching is exact:
  // "System" or an empty text throws.
  NotificationType result{std::string(value)};
  if (!result.IsValid())
    throw ::tavok::shared::errors::Error("invalid notification type: " + ::tavok::shared::utils::Echo(value));
  return result;
}

}  // namespace tavok::domain::notification::valueobjects
