#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::notification {

// The shared checks of the notification entities: a text must be present
// and at most `max_bytes` bytes long. Throws errors::Error "<field> is
// required" or "<field> exceeds maximum length of <max> characters".
void CheckText(std::string_view field, std::string_view value, std::size_t max_bytes);

// The business clock's now, cut to the microsecond the store keeps, so that
// an entity read back after a save holds the instants it was saved with.
::tavok::shared::Instant StampNow();

}  // namespace tavok::domain::notification
