/*
 * Turns the TAVOK_TEST_* environment variables into the database and Redis settings that tests
 * connect with, and sets aside a private space on those servers for a single test. The scratch
 * functions start from the plain configuration, reach the server through it, and return a copy in
 * which only the database differs. The environment is read again on each call.
 */
#include "tests/support/test_env.hpp"

#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/context/context.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>

namespace tavok::testing {

namespace {
// A variable set to the empty string counts as unset, so both give the fallback.
std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : fallback;
}
}  // namespace

bool ServicesRequired() { return Env("TAVOK_TEST_REQUIRE_SERVICES") == "1"; }

bool HaveServices() { return !Env("TAVOK_TEST_DB_PORT").empty() && !Env("TAVOK_TEST_REDIS_PORT").empty(); }

shared::config::DatabaseConfig TestDatabaseConfig() {
  shared::config::DatabaseConfig db;
  db.Host = Env("TAVOK_TEST_DB_HOST", "127.0.0.1");
  db.Port = std::stoll(Env("TAVOK_TEST_DB_PORT", "3306"));
  db.Username = Env("TAVOK_TEST_DB_USER", "tavok");
  db.Password = Env("TAVOK_TEST_DB_PASSWORD");
  db.Database = Env("TAVOK_TEST_DB_NAME", "tavok_test");
  db.MaxOpenConns = 8;
  db.MaxIdleConns = 4;
  return db;
}

shared::config::RedisConfig TestRedisConfig() {
  shared::config::RedisConfig r;
  r.Host = Env("TAVOK_TEST_REDIS_HOST", "127.0.0.1");
  r.Port = std::stoll(Env("TAVOK_TEST_REDIS_PORT", "6379"));
  return r;
}

shared::config::RedisConfig ScratchRedisConfig() {
  auto base = TestRedisConfig();
  const auto ctx = shared::Context::Background();
  auto shared_client = infrastructure::cache::RedisClient::New(base);
  // INCR is atomic in Redis, so test processes running at once draw different numbers.
  const long long n = shared_client->Do(ctx, {"INCR", "tavok:test:next_db"}).AsInteger();
  auto cfg = base;
  // Numbers come round again only after thousands of tests, long after
  // the test that had one before has ended.
  cfg.DB = 1 + (n % 4095);
  // A number that comes round again may still hold the keys of an earlier test.
  infrastructure::cache::RedisClient::New(cfg)->Do(ctx, {"FLUSHDB"});
  return cfg;
}

std::string SociConnectString(const shared::config::DatabaseConfig& db) {
  return "db=" + db.Database + " user=" + db.Username + " password='" + db.Password + "' host=" + db.Host +
         " port=" + std::to_string(db.Port) + " charset=utf8mb4";
}

shared::config::DatabaseConfig CreateScratchDatabase(const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  auto base = TestDatabaseConfig();
  std::mt19937_64 rng(std::random_device{}());
  // The random part sets processes apart and the counter sets calls within one process apart: tag
  // "userapi" may give t_userapi_52817_0, and the next call ends in _1.
  std::string name = "t_" + tag + "_" + std::to_string(rng() % 1000000000ULL) + "_" + std::to_string(counter++);
  soci::session s(soci::mysql, SociConnectString(base));
  s << "CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci";
  auto db = base;
  db.Database = name;
  return db;
}

void DropDatabase(const shared::config::DatabaseConfig& db) {
  // The session opens on the base database with the environment's settings; of db, only the name
  // is used.
  auto base = TestDatabaseConfig();
  soci::session s(soci::mysql, SociConnectString(base));
  s << "DROP DATABASE IF EXISTS `" + db.Database + "`";
}

}  // namespace tavok::testing
