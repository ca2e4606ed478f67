#pragma once

// Server processes for multi-process tests: a Redis of the test's own (so
// that it can be restarted) and `tavok server` processes on one scratch
// database. Include only from test programs that define TAVOK_BINARY.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http_client.hpp"

namespace tavok::testing {

// redis-server on a free port, append-only as production runs it.
class AppendOnlyRedis {
 public:
  explicit AppendOnlyRedis(std::string dir) : dir_(std::move(dir)), port_(FreePort()) {
    std::filesystem::create_directories(dir_);
    Start();
  }
  void Start() {
    process_ = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/redis-server", "--bind", "127.0.0.1", "--port", std::to_string(port_), "--dir", dir_, "--save", "",
        "--appendonly", "yes", "--appendfsync", "everysec", "--daemonize", "no"});
    for (int i = 0; i < 200; ++i) {
      if (RunProcess({"/usr/bin/redis-cli", "-p", std::to_string(port_), "ping"}).out.find("PONG") != std::string::npos)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "redis-server did not start";
  }
  // A graceful stop: Redis writes its append-only file and exits.
  void Stop() {
    process_->Signal(SIGTERM);
    ASSERT_EQ(process_->Wait(std::chrono::seconds(20)), 0);
  }
  void Restart() {
    Stop();
    Start();
  }
  // SIGKILL: redis-server ends at once, every connection cut; Start runs it
  // again on the same port and files.
  void Kill() {
    process_->Signal(SIGKILL);
    process_->Wait(std::chrono::seconds(20));
    ASSERT_FALSE(process_->Running()) << "redis-server did not end";
  }
  // SIGSTOP: redis-server stops reading and answering, its connections and
  // its listening socket left open (a frozen server); SIGCONT: it goes on.
  void Signal(int sig) { process_->Signal(sig); }
  int Port() const { return port_; }
  shared::config::RedisConfig Config() const {
    shared::config::RedisConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = port_;
    return cfg;
  }

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

// The servers' auth.jwt.secret (their channels' key comes from it).
inline constexpr const char* kServerJWTSecret = "multi-process-test-signing-key-0123456789";

// The key the servers below sign forward-agent tokens with.
inline constexpr const char* kServerForwardKey = "multi-process-test-forward-key-0123456789";

// The configuration of one server process in `dir` (config<index>.yaml,
// its log server<index>.log), `extra` (top-level YAML sections) appended;
// returns the file's path.
inline std::string WriteServerConfig(const std::string& dir, int index, int port,
                                     const shared::config::DatabaseConfig& db, int redis_port,
                                     const std::string& extra = "") {
  std::ostringstream y;
  y << "server:\n  host: \"127.0.0.1\"\n  port: " << port << "\n  timezone: \"UTC\"\n"
    << "database:\n  host: \"" << db.Host << "\"\n  port: " << db.Port << "\n  username: \"" << db.Username
    << "\"\n  password: \"" << db.Password << "\"\n  database: \"" << db.Database << "\"\n"
    << "redis:\n  host: \"127.0.0.1\"\n  port: " << redis_port << "\n"
    << "auth:\n  jwt:\n    secret: \"" << kServerJWTSecret << "\"\n"
    << "forward:\n  token_signing_secret: \"" << kServerForwardKey << "\"\n"
    << "logger:\n  level: \"info\"\n  format: \"json\"\n  output_path: \"" << dir << "/server" << index << ".log\"\n"
    << extra;
  const std::string path = dir + "/config" + std::to_string(index) + ".yaml";
  std::ofstream(path) << y.str();
  return path;
}

// `tavok server -c config`, once it answers /health on the port (a
// sanitizer build starts several times slower: a minute at most). `env`
// adds to its environment (configuration keys as TAVOK_... variables).
inline std::unique_ptr<Process> StartServerProcess(const std::string& dir, const std::string& config, int port,
                                                   const std::map<std::string, std::string>& env = {}) {
  ProcessOptions launch = ServerLaunch(dir);
  for (const auto& [name, value] : env) launch.env[name] = value;
  auto p = std::make_unique<Process>(std::vector<std::string>{TAVOK_BINARY, "server", "-c", config}, launch);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until && p->Running()) {
    try {
      if (SendRequest(static_cast<std::uint16_t>(port), "GET", "/health").status == 200) return p;
    } catch (...) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "server on port " << port << " did not start: " << p->Err();
  return p;
}

// The records of server process `index`'s log in `dir` (WriteServerConfig)
// with the message.
inline std::vector<nlohmann::json> ServerLogRecords(const std::string& dir, int index, const std::string& msg) {
  std::ifstream in(dir + "/server" + std::to_string(index) + ".log");
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(in, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == msg) out.push_back(std::move(j));
  }
  return out;
}

// Every node byte (upload, download) in every hour bucket of a server's
// Redis.
inline std::pair<long long, long long> HourBucketTotals(const shared::config::RedisConfig& redis) {
  auto client = infrastructure::cache::RedisClient::New(redis);
  const auto ctx = shared::Context::Background();
  long long up = 0, down = 0;
  for (const auto& set : client->Do(ctx, {"KEYS", "sub_hourly:active:*"}).AsArray()) {
    for (const auto& key : client->Do(ctx, {"SMEMBERS", set.AsString()}).AsArray()) {
      const auto u = client->Do(ctx, {"HGET", key.AsString(), "upload"}).AsOptionalString();
      const auto d = client->Do(ctx, {"HGET", key.AsString(), "download"}).AsOptionalString();
      up += u ? std::stoll(*u) : 0;
      down += d ? std::stoll(*d) : 0;
    }
  }
  return {up, down};
}

}  // namespace tavok::testing
