/*
 * Validates texts and takes timestamps for the notification entities, whose factories and mutators
 * call both helpers.
 */
#include "internal/domain/notification/entity_support.hpp"

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::domain::notification {

void CheckText(std::string_view field, std::string_view value, std::size_t max_bytes) {
  using ::tavok::shared::errors::Error;
  if (value.empty()) throw Error(std::string(field) + " is required");
  // The size is in bytes and the limit itself passes: with 200, a hundred two-byte characters fit
  // and one more throws.
  if (value.size() > max_bytes) {
    throw Error(std::string(field) + " exceeds maximum length of " + std::to_string(max_bytes) + " characters");
  }
}

::tavok::shared::Instant StampNow() {
  return ::tavok::shared::utils::TruncateToMicroseconds(::tavok::shared::biztime::NowUTC());
}

}  // namespace tavok::domain::notification
