// The Redis client against the real server: replies, pipelines, failures and
// recovery from a lost connection.
#include "internal/infrastructure/cache/redis_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/process.hpp"
#include "tests/support/test_env.hpp"

namespace tavok::infrastructure::cache {
namespace {

using namespace std::chrono_literals;
using shared::Context;

class RedisClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    cfg_ = testing::TestRedisConfig();
    prefix_ = "test:redis:" + std::to_string(std::random_device{}()) + ":";
    client_ = RedisClient::New(cfg_);
    ready_ = true;
  }
  void TearDown() override {
    if (!ready_) return;
    auto keys = client_->Do(ctx_, {"KEYS", prefix_ + "*"}).AsArray();
    std::vector<std::string> names;
    for (const auto& k : keys) names.push_back(k.AsString());
    client_->Del(ctx_, names);
  }

  std::string Key(const std::string& name) const { return prefix_ + name; }

  shared::config::RedisConfig cfg_;
  std::string prefix_;
  std::shared_ptr<RedisClient> client_;
  Context ctx_ = Context::Background();
  bool ready_ = false;
};

TEST_F(RedisClientTest, RepliesOfEveryKind) {
  EXPECT_NO_THROW(client_->Ping(ctx_));

  // Values are binary-safe both ways.
  const std::string value("a\0b\r\n$3\r\nc", 10);
  client_->Set(ctx_, Key("bin"), value);
  EXPECT_EQ(client_->Get(ctx_, Key("bin")), value);
  EXPECT_EQ(client_->Get(ctx_, Key("missing")), std::nullopt);

  const Reply status = client_->Do(ctx_, {"SET", Key("n"), "41"});
  EXPECT_EQ(status.type, Reply::Type::Status);
  EXPECT_EQ(status.str, "OK");
  EXPECT_EQ(client_->Do(ctx_, {"INCR", Key("n")}).AsInteger(), 42);
  EXPECT_EQ(client_->Do(ctx_, {"GET", Key("n")}).AsInteger(), 42) << "a decimal string reads as an integer";

  client_->Do(ctx_, {"RPUSH", Key("list"), "x", "", "z"});
  const Reply list = client_->Do(ctx_, {"LRANGE", Key("list"), "0", "-1"});
  ASSERT_EQ(list.type, Reply::Type::Array);
  ASSERT_EQ(list.AsArray().size(), 3u);
  EXPECT_EQ(list.AsArray()[1].AsString(), "");
  EXPECT_TRUE(client_->Do(ctx_, {"GET", Key("missing")}).AsArray().empty());

  client_->Set(ctx_, Key("ttl"), "v", 100s);
  const long long ttl = client_->Do(ctx_, {"TTL", Key("ttl")}).AsInteger();
  EXPECT_GT(ttl, 90);
  EXPECT_LE(ttl, 100);

  // An error reply is the server's text, with its kind.
  try {
    client_->Do(ctx_, {"INCR", Key("list")});
    ADD_FAILURE() << "INCR on a list succeeded";
  } catch (const RedisError& e) {
    EXPECT_EQ(e.Prefix(), "WRONGTYPE") << e.what();
  }
  try {
    client_->Do(ctx_, {"EVALSHA", std::string(40, '0'), "0"});
    ADD_FAILURE() << "an unknown script ran";
  } catch (const RedisError& e) {
    EXPECT_TRUE(e.IsNoScript()) << e.what();
  }
  EXPECT_EQ(client_->Del(ctx_, {Key("bin"), Key("n"), Key("missing")}), 2);
}

TEST_F(RedisClientTest, PipelineKeepsOrderAndErrorsInPlace) {
  const std::vector<Command> commands = {
      {"SET", Key("p"), "1"},   {"INCRBY", Key("p"), "9"},
      {"LPUSH", Key("p"), "x"},  // wrong type: an error reply among the others
      {"GET", Key("p")},        {"GET", Key("none")},
  };
  const auto replies = client_->Pipeline(ctx_, commands);
  ASSERT_EQ(replies.size(), commands.size());
  EXPECT_EQ(replies[0].str, "OK");
  EXPECT_EQ(replies[1].integer, 10);
  EXPECT_TRUE(replies[2].IsError());
  EXPECT_EQ(replies[2].str.rfind("WRONGTYPE", 0), 0u) << replies[2].str;
  EXPECT_EQ(replies[3].AsString(), "10");
  EXPECT_TRUE(replies[4].IsNil());
  EXPECT_TRUE(client_->Pipeline(ctx_, {}).empty());
  // The connection is still in step after an error reply.
  EXPECT_EQ(client_->Get(ctx_, Key("p")), "10");
}

// Words are sent as they are, whatever bytes they hold; an encoded command
// with fewer or more words than it announced is refused before anything is
// sent, and the connection stays in step.
TEST_F(RedisClientTest, EncodedPipelinesCarryAnyWords) {
  const std::string binary("a\r\n$3\r\n*1\0b", 12);
  const std::vector<Command> commands = {
      {"SET", Key("bin"), binary}, {"SET", Key("empty"), ""}, {"GET", Key("bin")}, {"GET", Key("empty")}};
  const auto replies = client_->Pipeline(ctx_, commands);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[2].AsString(), binary);
  EXPECT_EQ(replies[3].AsString(), "");

  EncodedCommands encoded;
  encoded.Begin("HSET", 6);
  encoded.Word(Key("h"));
  encoded.Word("min");
  encoded.Word(std::numeric_limits<std::int64_t>::min());
  encoded.Word("max");
  encoded.Word(std::numeric_limits<std::uint64_t>::max());
  encoded.Begin("HGETALL", 2);
  encoded.Word(Key("h"));
  const auto got = client_->PipelineEncoded(ctx_, encoded);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].AsInteger(), 2);
  ASSERT_EQ(got[1].AsArray().size(), 4u);
  EXPECT_EQ(got[1].AsArray()[1].AsString(), "-9223372036854775808");
  EXPECT_EQ(got[1].AsArray()[3].AsString(), "18446744073709551615");

  EncodedCommands short_one;
  short_one.Begin("SET", 3);
  short_one.Word(Key("never"));
  EXPECT_THROW(client_->PipelineEncoded(ctx_, short_one), shared::errors::Error);
  EXPECT_THROW(short_one.Begin("GET", 2), shared::errors::Error);
  short_one.Word("v");
  EXPECT_THROW(short_one.Word("extra"), shared::errors::Error);
  EXPECT_FALSE(client_->Get(ctx_, Key("never")).has_value());
  EXPECT_EQ(client_->Get(ctx_, Key("empty")), "");
}

// A batch far larger than a socket's buffer goes out whole, in order, and
// the connection stays in step for the next command; words of every length
// up to a few thousand bytes keep their length.
TEST_F(RedisClientTest, ALargeEncodedBatchIsSentWhole) {
  const auto value = [](std::size_t i) { return std::string(i < 1200 ? i : 4000, static_cast<char>('a' + i % 26)); };
  EncodedCommands encoded;
  const std::size_t n = 1500;
  for (std::size_t i = 0; i < n; ++i) {
    encoded.Begin("SET", 3);
    encoded.Word(Key("large:" + std::to_string(i)));
    encoded.Word(value(i));
  }
  encoded.Begin("GET", 2);
  encoded.Word(Key("large:1499"));
  const auto replies = client_->PipelineEncoded(ctx_, encoded);
  ASSERT_EQ(replies.size(), n + 1);
  EXPECT_EQ(replies[n].AsString(), value(1499));
  const std::size_t checked[] = {0, 1, 9, 10, 11, 99, 100, 101, 999, 1000, 1001};
  for (std::size_t i : checked) {
    EXPECT_EQ(client_->Get(ctx_, Key("large:" + std::to_string(i))), value(i)) << i;
  }
}

TEST_F(RedisClientTest, KilledConnectionIsDialledAgain) {
  RedisOptions options;
  options.pool_size = 1;
  auto client = RedisClient::New(cfg_, options);
  const long long first = client->Do(ctx_, {"CLIENT", "ID"}).AsInteger();
  EXPECT_EQ(client->Do(ctx_, {"CLIENT", "ID"}).AsInteger(), first) << "the one connection is reused";

  EXPECT_EQ(client_->Do(ctx_, {"CLIENT", "KILL", "ID", std::to_string(first)}).AsInteger(), 1);
  std::this_thread::sleep_for(50ms);

  const long long second = client->Do(ctx_, {"CLIENT", "ID"}).AsInteger();
  EXPECT_NE(second, first);
  client->Set(ctx_, Key("after"), "ok");
  EXPECT_EQ(client->Get(ctx_, Key("after")), "ok");
}

TEST_F(RedisClientTest, FailuresNameTheStep) {
  struct Case {
    const char* name;
    shared::config::RedisConfig cfg;
    const char* prefix;
  };
  auto closed_port = cfg_;
  closed_port.Port = testing::FreePort();
  auto with_password = cfg_;
  with_password.Password = "not-the-password";
  auto bad_db = cfg_;
  bad_db.DB = 100000;
  const Case cases[] = {
      {"nothing listens", closed_port, "failed to connect to redis: "},
      {"server has no such password", with_password, "failed to authenticate to redis: "},
      {"database number out of range", bad_db, "failed to select redis database: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = RedisClient::New(c.cfg);
    try {
      client->Ping(ctx_);
      ADD_FAILURE() << "PING succeeded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
  }
}

TEST_F(RedisClientTest, SelectsTheConfiguredDatabase) {
  auto db1 = cfg_;
  db1.DB = 1;
  auto other = RedisClient::New(db1);
  other->Set(ctx_, Key("db1"), "here", 60s);
  EXPECT_EQ(other->Get(ctx_, Key("db1")), "here");
  EXPECT_EQ(client_->Get(ctx_, Key("db1")), std::nullopt);
  other->Del(ctx_, {Key("db1")});
}

TEST_F(RedisClientTest, SharedByManyThreadsThroughASmallPool) {
  RedisOptions options;
  options.pool_size = 2;
  auto client = RedisClient::New(cfg_, options);
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        try {
          client->Do(ctx_, {"INCR", Key("count")});
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(client->Get(ctx_, Key("count")), std::to_string(kThreads * kEach));
}

TEST_F(RedisClientTest, ContextDeadlineBoundsTheWait) {
  RedisOptions options;
  options.pool_size = 1;
  auto client = RedisClient::New(cfg_, options);
  // The one connection is busy in a blocking pop for a second.
  std::thread busy([&] { client->Do(ctx_, {"BLPOP", Key("never"), "1"}); });
  std::this_thread::sleep_for(100ms);
  const auto started = std::chrono::steady_clock::now();
  try {
    client->Do(Context::Background().WithTimeout(100ms), {"PING"});
    ADD_FAILURE() << "got a connection while the only one was busy";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "context deadline exceeded");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 800ms);
  busy.join();

  // A reply slower than the deadline is abandoned and its connection dropped.
  try {
    client->Do(Context::Background().WithTimeout(200ms), {"BLPOP", Key("never"), "2"});
    ADD_FAILURE() << "waited past the deadline";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to execute redis command BLPOP: ", 0), 0u) << e.what();
  }
  EXPECT_NO_THROW(client->Ping(ctx_));
}

}  // namespace
}  // namespace tavok::infrastructure::cache
