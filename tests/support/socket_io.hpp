#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <string_view>

namespace tavok::testing {

// Writes all of data to a connected socket; false once the peer is gone or
// the write fails. A closed peer raises no SIGPIPE.
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tavok::testing
