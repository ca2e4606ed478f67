#pragma once

#include <chrono>

namespace tavok::shared {

// A UTC instant with nanosecond precision. Every layer stores, compares and
// passes instants as this one type; calendar questions go through biztime.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

}  // namespace tavok::shared
