#pragma once

// A redis-server of the test's own on a fixed port, so it can be stopped
// and started again at the same address, and parallel tests never share a
// channel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process.hpp"

namespace tavok::testing {

// The server the test command installs (Process runs a path, not a name).
inline std::string RedisServerPath() {
  for (const char* candidate : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "redis-server";
}

class PrivateRedis {
 public:
  explicit PrivateRedis(const std::string& tag = "private-redis") : port_(FreePort()), dir_(MakeTempDir(tag)) {
    Start();
  }
  void Start() {
    process_ = std::make_unique<Process>(std::vector<std::string>{RedisServerPath(), "--bind", "127.0.0.1", "--port",
                                                                  std::to_string(port_), "--save", "", "--appendonly",
                                                                  "no", "--dir", dir_});
    auto client = infrastructure::cache::RedisClient::New(Config());
    ASSERT_TRUE(Eventually([&] {
      try {
        client->Ping(shared::Context::Background());
        return true;
      } catch (...) {
        return false;
      }
    }));
  }
  void Stop() {
    process_->Signal(SIGTERM);
    process_->Wait(std::chrono::seconds(10));
  }
  shared::config::RedisConfig Config() const {
    shared::config::RedisConfig c;
    c.Host = "127.0.0.1";
    c.Port = port_;
    return c;
  }

 private:
  int port_;
  std::string dir_;
  std::unique_ptr<Process> process_;
};

}  // namespace tavok::testing
