#pragma once

// The Unicode helpers live in shared/utils; this name stays for code written
// against the old place.
#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::domain::user::valueobjects {
namespace unicode = ::tavok::shared::utils::unicode;
}  // namespace tavok::domain::user::valueobjects
