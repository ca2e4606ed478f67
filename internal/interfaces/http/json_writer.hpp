#pragma once

#include "internal/shared/utils/json_text.hpp"

namespace tavok::interfaces::http {

// The HTTP layer writes every JSON answer through the shared writer.
using ::tavok::shared::utils::DumpJSON;

}  // namespace tavok::interfaces::http
