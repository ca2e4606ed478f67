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

// Fills the Redis `client` talks to as a deployment fills it: the limit
// just above what it holds, noeviction (the README's advice), then keys
// "filler:<n>" until even a small write is refused for want of memory (a
// refused large write frees its own buffer, so large blocks first, then
// smaller ones). With `hold`, the limit then goes a little under what it
// holds, so that a client's buffers coming and going let no write through
// while the test counts on a full Redis.
inline void FillToMaxmemory(infrastructure::cache::RedisClient& client, bool hold = false) {
  const auto ctx = shared::Context::Background();
  const auto used = [&] {
    const std::string info = client.Do(ctx, {"INFO", "memory"}).AsString();
    const auto at = info.find("used_memory:");
    return at == std::string::npos ? 0LL : std::stoll(info.substr(at + 12));
  };
  client.Do(ctx, {"CONFIG", "SET", "maxmemory-policy", "noeviction"});
  client.Do(ctx, {"CONFIG", "SET", "maxmemory", std::to_string(used() + (512 << 10))});
  int n = 0;
  for (const std::size_t size : {16 << 10, 1 << 10, 64}) {
    const std::string block(size, 'x');
    for (;; ++n) {
      ASSERT_LT(n, 100000) << "Redis never filled";
      try {
        client.Do(ctx, {"SET", "filler:" + std::to_string(n), block});
      } catch (const infrastructure::cache::RedisError& e) {
        ASSERT_EQ(e.Prefix(), "OOM") << e.what();
        break;
      }
    }
  }
  // Redis shrinks an idle client's buffers in its cron, so what it holds
  // can fall by more than the margin between the reading and the probe:
  // with `hold` the limit follows it down until a write is refused.
  for (int tries = 0;; ++tries) {
    if (hold) client.Do(ctx, {"CONFIG", "SET", "maxmemory", std::to_string(used() - (256 << 10))});
    try {
      client.Do(ctx, {"HSET", "filler:probe", "f", std::to_string(tries)});
    } catch (const infrastructure::cache::RedisError& e) {
      EXPECT_EQ(e.Prefix(), "OOM");
      return;
    }
    if (!hold || tries == 4) {
      FAIL() << "Redis takes writes";
      return;
    }
  }
}

}  // namespace tavok::testing
