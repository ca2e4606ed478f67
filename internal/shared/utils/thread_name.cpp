#include "internal/shared/utils/thread_name.hpp"

#include <pthread.h>

#include <string>
#include <thread>

namespace tavok::shared::utils {

void NameThisThread(std::string_view name) {
  const std::string cut(name.substr(0, kMaxThreadName));
  // Fails only for a name too long, which the cut rules out; a nameless
  // thread still runs.
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

void NameThread(std::thread& thread, std::string_view name) {
  const std::string cut(name.substr(0, kMaxThreadName));
  // Fails for a thread that has ended, whose name nobody can see any more.
  (void)pthread_setname_np(thread.native_handle(), cut.c_str());
}

std::string PoolThreadName(std::string_view prefix, std::size_t index) {
  const std::string suffix = "-" + std::to_string(index);
  if (suffix.size() >= kMaxThreadName) return suffix.substr(suffix.size() - kMaxThreadName);
  return std::string(prefix.substr(0, kMaxThreadName - suffix.size())) + suffix;
}

}  // namespace tavok::shared::utils
