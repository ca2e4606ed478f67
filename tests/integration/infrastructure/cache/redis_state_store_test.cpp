// The OAuth state store against the real Redis: what is stored, for how
// long, and that a state is good for exactly one read.
#include "internal/infrastructure/cache/redis_state_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/test_env.hpp"

namespace tavok::infrastructure::cache {
namespace {

using namespace std::chrono;
using shared::Context;

using ::tavok::testing::ErrorText;

// Checks the store from both sides: states go in and out through RedisStateStore, while the same
// RedisClient reads, shortens or plants the raw entries under "oauth:state:". A test takes its
// state from NewState, which also notes the key, and TearDown deletes the noted keys and resets
// the shared clock. The tests cover the stored JSON and its lifetime, refused input, single use
// under eight racing threads, and which step an error names when Redis can't be reached.
class RedisStateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    client_ = RedisClient::New(testing::TestRedisConfig());
    store_ = std::make_unique<RedisStateStore>(client_);
  }
  void TearDown() override {
    shared::biztime::testing::ResetClock();
    // client_ is still null if SetUp ended before creating it, and Redis's DEL needs at least one
    // key, so both are checked.
    if (client_ && !used_.empty()) client_->Del(ctx_, used_);
  }

  // A state no other test run uses, and its key.
  std::string NewState() {
    // Static, so the generator is seeded once per process and goes on through the tests instead of
    // repeating values.
    static std::mt19937_64 rng{std::random_device{}()};
    std::string s = "test-" + std::to_string(rng()) + "-AbC_=";
    used_.push_back(Key(s));
    return s;
  }
  static std::string Key(const std::string& state) { return "oauth:state:" + state; }

  std::shared_ptr<RedisClient> client_;
  std::unique_ptr<RedisStateStore> store_;
  std::vector<std::string> used_;
  Context ctx_ = Context::Background();
};

TEST_F(RedisStateStoreTest, StoresTheVerifierForTenMinutesAndGivesItOutOnce) {
  // The fraction uses all nine digits, so a store that kept only micro- or milliseconds would fail
  // both the text comparison and the CreatedAt one.
  const shared::Instant now = sys_days(2024y / May / 1) + 8h + 9min + 10s + 123456789ns;
  shared::biztime::testing::SetClock([now] { return now; });
  const std::string state = NewState();

  store_->Set(ctx_, state, "verifier-1");

  const auto raw = client_->Get(ctx_, Key(state));
  ASSERT_TRUE(raw.has_value());
  // Comparing parsed JSON leaves key order and spacing free but still fails on a missing or extra
  // field.
  const auto j = nlohmann::json::parse(*raw);
  EXPECT_EQ(j, (nlohmann::json{{"code_verifier", "verifier-1"}, {"created_at", "2024-05-01T08:09:10.123456789Z"}}));
  const long long ttl = client_->Do(ctx_, {"TTL", Key(state)}).AsInteger();
  // Redis counts down from the moment of the write; five seconds of slack cover a slow run.
  EXPECT_GE(ttl, 595);
  EXPECT_LE(ttl, 600);

  const StateInfo info = store_->VerifyAndGet(ctx_, state);
  EXPECT_EQ(info.CodeVerifier, "verifier-1");
  EXPECT_EQ(info.CreatedAt, now);
  EXPECT_FALSE(client_->Get(ctx_, Key(state)).has_value());
  // A used state and one that was never stored give the same message, so a caller can't tell them
  // apart.
  EXPECT_EQ(ErrorText([&] { store_->VerifyAndGet(ctx_, state); }), "state not found or expired");
  EXPECT_EQ(ErrorText([&] { store_->VerifyAndGet(ctx_, NewState()); }), "state not found or expired");
}

TEST_F(RedisStateStoreTest, SettingAgainReplacesTheVerifierAndTheExpiry) {
  const std::string state = NewState();
  store_->Set(ctx_, state, "first");
  // Cut to five seconds first, so that a reading of 595 or more can only come from the second Set
  // renewing the expiry, not from what the first one left.
  client_->Do(ctx_, {"EXPIRE", Key(state), "5"});
  store_->Set(ctx_, state, "second");
  EXPECT_GE(client_->Do(ctx_, {"TTL", Key(state)}).AsInteger(), 595);
  EXPECT_EQ(store_->VerifyAndGet(ctx_, state).CodeVerifier, "second");
}

TEST_F(RedisStateStoreTest, EmptyInputsStoreNothing) {
  const std::string state = NewState();
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* want;
  } cases[] = {
      {"set without state", [&] { store_->Set(ctx_, "", "v"); }, "state cannot be empty"},
      {"set without verifier", [&] { store_->Set(ctx_, state, ""); }, "code_verifier cannot be empty"},
      {"get without state", [&] { store_->VerifyAndGet(ctx_, ""); }, "state cannot be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(c.call), c.want) << c.name;
  // The missing-verifier case used a real state, so this would catch a Set that wrote before
  // checking its input.
  EXPECT_FALSE(client_->Get(ctx_, Key(state)).has_value());
  // An empty state would land on the bare prefix "oauth:state:", one key shared by all such calls.
  EXPECT_FALSE(client_->Get(ctx_, Key("")).has_value());
}

TEST_F(RedisStateStoreTest, AValueThatIsNotAStateInfoIsRefusedAndStillConsumed) {
  const char* values[] = {"not json",
                          "[]",
                          "\"text\"",
                          R"({"code_verifier":5})",
                          R"({"code_verifier":"v","created_at":"yesterday"})",
                          R"({"code_verifier":"v","created_at":7})"};
  for (const char* v : values) {
    const std::string state = NewState();
    // Written past the store, since Set itself wouldn't produce these values. The 60 seconds clear
    // the key even if the test is cut short.
    client_->Set(ctx_, Key(state), v, 60s);
    const std::string text = ErrorText([&] { store_->VerifyAndGet(ctx_, state); });
    // rfind with position 0 matches only at the start of the text, so this is a prefix check; the
    // parser's own wording after it is left open.
    EXPECT_EQ(text.rfind("failed to unmarshal state info: ", 0), 0u) << v << " -> " << text;
    EXPECT_FALSE(client_->Get(ctx_, Key(state)).has_value()) << v;
  }
}

TEST_F(RedisStateStoreTest, RacingCallbacksGetTheStateExactlyOnce) {
  // One round may happen to run its threads one after another; twenty rounds give a read and
  // delete that aren't one step more chances to show up.
  for (int round = 0; round < 20; ++round) {
    const std::string state = NewState();
    store_->Set(ctx_, state, "v");
    std::atomic<int> got{0};
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        try {
          store_->VerifyAndGet(Context::Background(), state);
          ++got;
        } catch (const std::exception& e) {
          // An exception must not leave the thread function, as that would end the process. One
          // with another message raises neither counter, so the sum falls short of eight and the
          // round fails.
          if (std::string(e.what()) == "state not found or expired") ++missing;
        }
      });
    }
    // Joined before the assertions: ASSERT_EQ returns from the test on failure, and destroying a
    // thread that is still joinable terminates the program.
    for (auto& th : threads) th.join();
    ASSERT_EQ(got.load(), 1) << "round " << round;
    ASSERT_EQ(missing.load(), 7) << "round " << round;
  }
}

TEST_F(RedisStateStoreTest, UnreachableRedisNamesTheFailedStep) {
  shared::config::RedisConfig cfg = testing::TestRedisConfig();
  cfg.Host = "127.0.0.1";
  // The test relies on nothing listening on port 1 of the loopback address.
  cfg.Port = 1;
  RedisOptions o;
  o.connect_timeout = milliseconds(500);
  // Built outside ErrorText, so creating the client must succeed without a server; the failure is
  // expected only at the first command.
  RedisStateStore down(RedisClient::New(cfg, o));
  const std::string set = ErrorText([&] { down.Set(ctx_, "s", "v"); });
  EXPECT_EQ(set.rfind("failed to store state in redis: ", 0), 0u) << set;
  const std::string get = ErrorText([&] { down.VerifyAndGet(ctx_, "s"); });
  EXPECT_EQ(get.rfind("failed to retrieve state from redis: ", 0), 0u) << get;
}

}  // namespace
}  // namespace tavok::infrastructure::cache
