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

// Names another thread of this process, which may have ended already (then
// nothing happens).
void NameThread(std::thread& thread, std::string_view name);

// A thread that bears its name before it runs `body` and by the time this
// returns, so that whoever started it (a start pass, a test counting a
// part's threads) never sees it under the program's name. Every thread the
// server starts comes from here (or names itself first).
template <typename F>
std::thread NamedThread(std::string name, F&& body) {
  std::thread thread([name, body = std::forward<F>(body)]() mutable {
    NameThisThread(name);
    body();
  });
  NameThread(thread, name);
  return thread;
}

}  // namespace tavok::shared::utils
