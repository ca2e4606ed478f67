#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace tavok::shared::utils {

// The longest name the kernel keeps for a thread (16 bytes with the NUL).
inline constexpr std::size_t kMaxThreadName = 15;

// Names the calling thread as `top -H`, gdb and /proc/<pid>/task/*/comm
// show it, so that an operator can tell what each thread of a busy server
// runs. A longer name is cut to kMaxThreadName bytes.
void NameThisThread(std::string_view name);

// "<prefix>-<index>", the name of one thread of a pool. Where it would be
// too long the prefix is cut, never the index: a pool's threads keep
// names of their own however many it has.
std::string PoolThreadName(std::string_view prefix, std::size_t index);

// A thread that names itself before it runs `body`. Every thread the server
// starts comes from here (or names itself first), none is left bearing the
// program's name.
template <typename F>
std::thread NamedThread(std::string name, F&& body) {
  return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
    NameThisThread(name);
    body();
  });
}

}  // namespace tavok::shared::utils
