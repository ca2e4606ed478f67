/*
 * Turns a text into an announcement word or throws, by testing the stored value against the set
 * that Valid supplies.
 */
#include "internal/domain/notification/valueobjects/announcement_type.hpp"

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::notification::valueobjects {

const std::set<std::string, std::less<>>& AnnouncementTypeWords::Valid() {
  // Built on the first call, then shared by reference; a word missing here fails IsValid even if a
  // named factory produces it.
  static const std::set<std::string, std::less<>> words = {"system", "maintenance", "event"};
  return words;
}

AnnouncementType NewAnnouncementType(std::string_view value) {
  AnnouncementType result{std::string(value)};
  if (!result.IsValid())
    throw ::tavok::shared::errors::Error("invalid announcement type: " + ::tavok::shared::utils::Echo(value));
  return result;
}

}  // namespace tavok::domain::notification::valueobjects
