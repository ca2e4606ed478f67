#pragma once

#include <string_view>

namespace tavok::application::node::usecases {

// Whether a link token can be one at all: 1 to 64 characters of
// [A-Za-z0-9_-]. Anything else is refused before any lookup. Kept apart
// from the use case (no logger, no stores) so that it can be exercised
// alone.
bool LinkTokenWellFormed(std::string_view link_token);

}  // namespace tavok::application::node::usecases
