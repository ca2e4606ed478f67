/*
 * Supplies the two read-state words and the checked way to make a ReadStatus from a text.
 */
#include "internal/domain/notification/valueobjects/read_status.hpp"

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::notification::valueobjects {

const std::set<std::string, std::less<>>& ReadStatusWords::Valid() {
  static const std::set<std::string, std::less<>> words = {"unread", "read"};
  return words;
}

ReadStatus NewReadStatus(std::string_view value) {
  // Built unchecked, then tested, so the set in Valid stays the single rule; "Read" fails because
  // case counts.
  ReadStatus result{std::string(value)};
  if (!result.IsValid())
    throw ::tavok::shared::errors::Error("invalid read status: " + ::tavok::shared::utils::Echo(value));
  return result;
}

}  // namespace tavok::domain::notification::valueobjects
