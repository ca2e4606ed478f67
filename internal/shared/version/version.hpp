#pragma once

#include <string>
#include <string_view>

namespace tavok::shared::version {

// The program's version text: set at build time, "dev" when the build sets none.
std::string_view Current();

// Empty for empty input; otherwise trimmed, with a leading "v" added unless
// already present.
std::string Normalize(std::string_view version);

// Whether `latest` is newer than `current` (semantic versions, "v" optional,
// the short forms vMAJOR and vMAJOR.MINOR accepted).
bool HasNewerVersion(std::string_view current, std::string_view latest);

}  // namespace tavok::shared::version
