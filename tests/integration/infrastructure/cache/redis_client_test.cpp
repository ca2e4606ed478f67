// The Redis client against the real server: replies, pipelines, failures and
// recovery from a lost connection.
#include "internal/infrastructure/cache/redis_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/private_redis.hpp"
#include "tests/support/process.hpp"
#include "tests/support/socket_io.hpp"
#include "tests/support/test_env.hpp"

namespace tavok::infrastructure::cache {
namespace {

using namespace std::chrono_literals;
using shared::Context;

// A relay on 127.0.0.1 in front of the real server, one connection at a
// time, that hands the server's bytes back `piece` bytes per write with a
// pause after each, so that the client reads its replies in pieces. With
// `cut_after`, the first connection is cut once that many bytes of replies
// went back (the server's answer stops in the middle); later ones are
// relayed whole.
class ShapingRelay {
 public:
  ShapingRelay(shared::config::RedisConfig upstream, std::size_t piece, std::optional<std::size_t> cut_after = {})
      : upstream_(std::move(upstream)), piece_(piece), cut_after_(cut_after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ShapingRelay() {
    stopping_.store(true);
    thread_.join();
    ::close(listener_);
  }
  ShapingRelay(const ShapingRelay&) = delete;
  ShapingRelay& operator=(const ShapingRelay&) = delete;

  shared::config::RedisConfig Config() const {
    auto cfg = upstream_;
    cfg.Host = "127.0.0.1";
    cfg.Port = port_;
    return cfg;
  }

 private:
  void Serve() {
    while (!stopping_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(upstream_.Port));
      ::inet_pton(AF_INET, upstream_.Host.c_str(), &addr.sin_addr);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) Relay(client, server);
      ::close(server);
      ::close(client);
    }
  }

  void Relay(int client, int server) {
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[4096];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stopping_.load()) {
      if (::poll(fds, 2, 50) < 0) return;
      if (fds[0].revents != 0) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0 || !testing::SendAll(server, std::string_view(buf, static_cast<std::size_t>(n)))) return;
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) return;
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
          std::size_t size = std::min(piece_, static_cast<std::size_t>(n) - at);
          if (cut_after_) {
            if (*cut_after_ == 0) {
              cut_after_.reset();
              return;
            }
            size = std::min(size, *cut_after_);
            *cut_after_ -= size;
          }
          if (!testing::SendAll(client, std::string_view(buf + at, size))) return;
          at += size;
          std::this_thread::sleep_for(200us);
        }
      }
    }
  }

  const shared::config::RedisConfig upstream_;
  const std::size_t piece_;
  std::optional<std::size_t> cut_after_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A reply in words, to compare two whole.
std::string Shown(const Reply& r) {
  std::string out = std::to_string(static_cast<int>(r.type)) + ":" + r.str + ":" + std::to_string(r.integer) + "[";
  for (const Reply& e : r.elements) out += Shown(e) + ",";
  return out + "]";
}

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

// Replies that come a byte or a few at a time, a reply's length, its text
// and an array's elements split across reads, are read as they are when
// they come at once, and the connection stays in step.
TEST_F(RedisClientTest, RepliesReadInPiecesReadWhole) {
  const std::string binary("a\r\n$3\r\n*1\0b", 12);
  client_->Set(ctx_, Key("bin"), binary);
  client_->Set(ctx_, Key("long"), std::string(300, 'x'));
  client_->Set(ctx_, Key("n"), "7");
  client_->Do(ctx_, {"HSET", Key("h"), "a", "1", "bb", "22"});
  const std::vector<Command> commands = {
      {"PING"},
      {"GET", Key("bin")},
      {"GET", Key("long")},
      {"GET", Key("missing")},
      {"EXISTS", Key("n"), Key("missing")},
      {"HGETALL", Key("h")},
      {"LRANGE", Key("missing"), "0", "-1"},
      {"LPUSH", Key("n"), "x"},  // wrong type: an error reply
  };
  const auto direct = client_->Pipeline(ctx_, commands);
  for (const std::size_t piece : {1, 3, 7}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    ShapingRelay relay(cfg_, piece);
    RedisOptions options;
    options.pool_size = 1;
    auto client = RedisClient::New(relay.Config(), options);
    const auto replies = client->Pipeline(ctx_, commands);
    ASSERT_EQ(replies.size(), direct.size());
    for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(Shown(replies[i]), Shown(direct[i])) << commands[i][0];
    EXPECT_EQ(client->Get(ctx_, Key("bin")), binary);
  }
}

// The server's answer to a batch stops partway: the call fails naming the
// command whose reply did not come whole, as a failure after sending (not
// RedisUnreachable: the commands may have run), and the next call dials
// again.
TEST_F(RedisClientTest, AnAnswerCutMidBatchFailsThatCallOnly) {
  client_->Do(ctx_, {"HSET", Key("h"), "a", "1"});
  const std::string value(100, 'v');
  const std::vector<Command> commands = {{"SET", Key("k"), value}, {"GET", Key("k")}, {"HGETALL", Key("h")}};
  // "+OK\r\n", "$100\r\n" + 100 bytes + "\r\n", "*2\r\n$1\r\na\r\n$1\r\n1\r\n".
  struct Case {
    const char* name;
    std::size_t cut_after;
    const char* failed;
  };
  const Case cases[] = {
      {"before any reply", 0, "SET"},
      {"after the first reply", 5, "GET"},
      {"inside a bulk string", 5 + 50, "GET"},
      {"inside an array", 5 + 108 + 9, "HGETALL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShapingRelay relay(cfg_, 4096, c.cut_after);
    RedisOptions options;
    options.pool_size = 1;
    auto client = RedisClient::New(relay.Config(), options);
    try {
      client->Pipeline(ctx_, commands);
      ADD_FAILURE() << "the cut batch succeeded";
    } catch (const std::exception& e) {
      const std::string want = std::string("failed to execute redis command ") + c.failed + ": ";
      EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
      EXPECT_FALSE(shared::errors::FindError<RedisUnreachable>(std::current_exception())) << e.what();
    }
    const auto replies = client->Pipeline(ctx_, commands);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[1].AsString(), value);
    EXPECT_EQ(replies[2].AsArray().size(), 2u);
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
    bool unreachable;  // nothing was sent
  };
  auto closed_port = cfg_;
  closed_port.Port = testing::FreePort();
  auto with_password = cfg_;
  with_password.Password = "not-the-password";
  auto bad_db = cfg_;
  bad_db.DB = 100000;
  const Case cases[] = {
      {"nothing listens", closed_port, "failed to connect to redis: ", true},
      {"server has no such password", with_password, "failed to authenticate to redis: ", false},
      {"database number out of range", bad_db, "failed to select redis database: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = RedisClient::New(c.cfg);
    try {
      client->Ping(ctx_);
      ADD_FAILURE() << "PING succeeded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
      EXPECT_EQ(shared::errors::FindError<RedisUnreachable>(std::current_exception()).has_value(), c.unreachable)
          << e.what();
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

// A client told to watch the eviction policy reads it on its first
// connection and on the first after it lost the server, never per command:
// one error each time for a policy that may evict keys with a time to
// live, nothing under noeviction, and a server that refuses the read says
// so once (a server of the test's own, whose settings it may change).
TEST(RedisEvictionPolicyTest, ReadOnEachConnectionToTheServerNotPerCommand) {
  TAVOK_REQUIRE_SERVICES();
  testing::PrivateRedis server("eviction-policy");
  const Context ctx = Context::Background();
  auto admin = RedisClient::New(server.Config());
  testing::LogCapture logs;
  RedisOptions options;
  options.pool_size = 4;
  options.eviction_log = logs.Logger();
  const auto errors = [&] {
    return logs.WithMessage(
        "Redis may evict traffic keys: run it with maxmemory-policy noeviction (README, \"Running in production: "
        "Redis\")");
  };
  // Commands from several threads at once, so the pool dials more than one
  // connection.
  const auto busy = [&](RedisClient& client) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) client.Do(ctx, {"PING"});
      });
    }
    for (auto& t : threads) t.join();
  };

  struct Case {
    const char* policy;
    bool recorded;
  };
  for (const Case& c : {Case{"noeviction", false}, Case{"allkeys-lru", true}, Case{"allkeys-random", true},
                        Case{"volatile-ttl", true}, Case{"volatile-lfu", true}}) {
    SCOPED_TRACE(c.policy);
    admin->Do(ctx, {"CONFIG", "SET", "maxmemory-policy", c.policy});
    const std::size_t before = errors().size();
    auto client = RedisClient::New(server.Config(), options);
    busy(*client);
    ASSERT_EQ(errors().size(), before + (c.recorded ? 1 : 0));
    if (c.recorded) {
      EXPECT_EQ(errors().back()["level"], "ERROR");
      EXPECT_EQ(errors().back()["maxmemory_policy"], c.policy);
    }
  }

  // Lost and found again: the server closed every connection, then the
  // server itself went away and came back (its settings with it).
  admin->Do(ctx, {"CONFIG", "SET", "maxmemory-policy", "allkeys-lru"});
  auto client = RedisClient::New(server.Config(), options);
  busy(*client);
  const std::size_t first = errors().size();
  admin->Do(ctx, {"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  busy(*client);
  EXPECT_EQ(errors().size(), first + 1) << "read again after the server closed the connections";
  server.Stop();
  EXPECT_ANY_THROW(client->Do(ctx, {"PING"}));
  server.Start();
  admin->Do(ctx, {"CONFIG", "SET", "maxmemory-policy", "volatile-lru"});
  busy(*client);
  ASSERT_EQ(errors().size(), first + 2) << "read again once the server is back";
  EXPECT_EQ(errors().back()["maxmemory_policy"], "volatile-lru");

  // A user that may not read the server's settings: said once, and the
  // commands go on.
  admin->Do(ctx, {"ACL", "SETUSER", "default", "-config"});
  const auto refused = [&] { return logs.WithMessage("cannot read Redis's eviction policy, going on without it"); };
  auto limited = RedisClient::New(server.Config(), options);
  busy(*limited);
  admin->Do(ctx, {"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  busy(*limited);
  ASSERT_EQ(refused().size(), 1u);
  EXPECT_EQ(refused()[0]["level"], "WARN");
  EXPECT_NE(refused()[0]["error"].get<std::string>().find("NOPERM"), std::string::npos) << refused()[0];
  EXPECT_EQ(errors().size(), first + 2);
}

}  // namespace
}  // namespace tavok::infrastructure::cache
