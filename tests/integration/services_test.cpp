// Proves that the real MariaDB and Redis the test command starts are reachable
// and behave as the rest of the suite assumes.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <memory>
#include <string>

#include "tests/support/test_env.hpp"

namespace tavok::testing {
namespace {

// Both settings are read from @@GLOBAL because a new session copies its own values from there, so
// the answer covers the sessions that later tests open.
TEST(Services, MariaDBAnswersAndUsesUTCAndStrictMode) {
  TAVOK_REQUIRE_SERVICES();
  soci::session s(soci::mysql, SociConnectString(TestDatabaseConfig()));
  int one = 0;
  s << "SELECT 1", soci::into(one);
  EXPECT_EQ(one, 1);

  std::string mode;
  s << "SELECT @@GLOBAL.sql_mode", soci::into(mode);
  EXPECT_NE(mode.find("STRICT_TRANS_TABLES"), std::string::npos) << mode;
  EXPECT_NE(mode.find("TIME_ROUND_FRACTIONAL"), std::string::npos) << mode;

  std::string zone;
  s << "SELECT @@GLOBAL.time_zone", soci::into(zone);
  EXPECT_EQ(zone, "+00:00");
}

TEST(Services, ScratchDatabaseIsCreatedAndDropped) {
  TAVOK_REQUIRE_SERVICES();
  auto db = CreateScratchDatabase("smoke");
  {
    // This session lives in a block of its own, so it is closed before DropDatabase removes the
    // schema it uses.
    soci::session s(soci::mysql, SociConnectString(db));
    s << "CREATE TABLE t (id BIGINT UNSIGNED PRIMARY KEY, email VARCHAR(255)) ENGINE=InnoDB "
         "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci";
    // The id is 2^64 - 1, the top of BIGINT UNSIGNED, which no signed 64-bit integer holds. The
    // address is looked up below in another letter case and matches because utf8mb4_general_ci
    // ignores case.
    s << "INSERT INTO t VALUES (18446744073709551615, 'A@Example.com')";
    unsigned long long id = 0;
    s << "SELECT id FROM t WHERE email = 'a@example.COM'", soci::into(id);
    EXPECT_EQ(id, 18446744073709551615ULL);
  }
  DropDatabase(db);
}

TEST(Services, RedisAnswersPing) {
  TAVOK_REQUIRE_SERVICES();
  auto cfg = TestRedisConfig();
  // The deleter frees the context on each way out, including an early return from an ASSERT.
  std::unique_ptr<redisContext, void (*)(redisContext*)> ctx(redisConnect(cfg.Host.c_str(), static_cast<int>(cfg.Port)),
                                                             redisFree);
  ASSERT_NE(ctx, nullptr);
  // hiredis reports a refused connection through err on a non-null context, so the null check
  // alone would not notice it.
  ASSERT_EQ(ctx->err, 0) << ctx->errstr;
  auto* reply = static_cast<redisReply*>(redisCommand(ctx.get(), "PING"));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->type, REDIS_REPLY_STATUS);
  EXPECT_EQ(std::string(reply->str, reply->len), "PONG");
  freeReplyObject(reply);
}

}  // namespace
}  // namespace tavok::testing
