#include "internal/interfaces/http/middleware/rate_limiter.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/shared/utils/start_pass.hpp"
#include "tests/support/http_fixtures.hpp"

namespace tavok::interfaces::http::middleware {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A limiter on a clock the test moves, without the clean-up thread.
class RateLimiterTest : public ::testing::Test {
 protected:
  RateLimiterTest()
      : limiter_(
            100, 60s, [this] { return now_; }, false) {
    limiter_.Start();
  }

  // One request through the middleware; the status it got (200 when it
  // reached the handler).
  int Request(const std::string& client) {
    auto c = testing::NewContext("POST", "/auth/login");
    c->SetClientIP(client);
    testing::RunChain(*c, {limiter_.Limit(), [](Context& ctx) { ctx.String(200, "ok"); }});
    last_body_ = c->ResponseBody();
    return c->StatusCode();
  }

  TimePoint start_ = TimePoint(1000h);
  TimePoint now_ = start_;
  RateLimiter limiter_;
  std::string last_body_;
};

TEST_F(RateLimiterTest, HundredPassThenRefused) {
  for (int i = 1; i <= 100; ++i) {
    now_ = start_ + std::chrono::milliseconds(i * 100);
    ASSERT_EQ(Request("198.51.100.1"), 200) << "request " << i;
  }
  EXPECT_EQ(Request("198.51.100.1"), 429);
  EXPECT_EQ(last_body_,
            R"({"success":false,"error":{"type":"error","message":"rate limit exceeded, please try again later"}})");
  // Another client has its own budget.
  EXPECT_EQ(Request("198.51.100.2"), 200);
}

TEST_F(RateLimiterTest, WindowEdges) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter_.Allow("k"));
  // Refusals inside the window neither count nor move its end.
  for (int i = 0; i < 50; ++i) {
    now_ = start_ + 59s;
    ASSERT_FALSE(limiter_.Allow("k"));
  }
  now_ = start_ + 60s;  // exactly the reset time: still the old window
  EXPECT_FALSE(limiter_.Allow("k"));
  now_ = start_ + 60s + 1ns;  // after it: a new window starting now
  EXPECT_TRUE(limiter_.Allow("k"));
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(limiter_.Allow("k")) << i;
  EXPECT_FALSE(limiter_.Allow("k"));
  now_ = start_ + 120s + 1ns;  // the second window ends 60 s after it began
  EXPECT_FALSE(limiter_.Allow("k"));
  now_ = start_ + 120s + 2ns;
  EXPECT_TRUE(limiter_.Allow("k"));
}

TEST_F(RateLimiterTest, CleanupDropsOnlyEndedWindows) {
  limiter_.Allow("old");
  now_ = start_ + 30s;
  limiter_.Allow("young");
  now_ = start_ + 60s;  // "old" ends exactly now: kept
  limiter_.Cleanup();
  EXPECT_EQ(limiter_.Size(), 2u);
  now_ = start_ + 61s;
  limiter_.Cleanup();
  EXPECT_EQ(limiter_.Size(), 1u);
  now_ = start_ + 91s;
  limiter_.Cleanup();
  EXPECT_EQ(limiter_.Size(), 0u);
}

// Which addresses the limiter counts as one client.
TEST(RateLimitKeyTest, AnIPv6ClientIsItsSlash64AndAnIPv4ClientItsAddress) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  const Row rows[] = {
      {"198.51.100.1", "198.51.100.1", true},
      {"198.51.100.1", "198.51.100.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:DB8:1:2::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:2::1%eth0", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
      {"::1", "::2", true},
      // An IPv4-mapped address is its IPv4 client, not the /64 every
      // mapped address shares.
      {"::ffff:198.51.100.1", "198.51.100.1", true},
      {"::ffff:198.51.100.1", "::ffff:198.51.100.2", false},
      // Same bits, other family.
      {"0.0.0.0", "::", false},
      {"0.0.0.1", "::1", false},
      // A text that is no address is keyed by itself.
      {"not-an-address", "not-an-address", true},
      {"not-an-address", "not-an-addresz", false},
      {"2001:db8:1:2::1::2", "2001:db8:1:2::1", false},
      {"198.51.100.1 ", "198.51.100.1", false},
      {"", "0.0.0.0", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(RateLimitKeyOf(row.a) == RateLimitKeyOf(row.b), row.same) << row.a << " / " << row.b;
  }
}

// Past the cap, new clients are counted in shared budgets: the entries stay
// within the cap, and nobody's window is reset or bought anew.
TEST(RateLimiterCapTest, AFloodOfNewClientsResetsNoHonestWindow) {
  TimePoint now = TimePoint(1000h);
  const TimePoint start = now;
  constexpr std::size_t kCap = 1600;  // 100 per shard
  RateLimiter limiter(
      100, 60s, [&] { return now; }, false, kCap);
  limiter.Start();
  auto admitted = [&](const std::string& client, int requests) {
    int n = 0;
    for (int i = 0; i < requests; ++i) n += limiter.Allow(client) ? 1 : 0;
    return n;
  };
  ASSERT_EQ(admitted("198.51.100.1", 100), 100);
  ASSERT_EQ(admitted("198.51.100.2", 40), 40);
  ASSERT_EQ(admitted("2001:db8:aa:1::1", 100), 100);

  now = start + 1s;
  for (int i = 0; i < 40000; ++i) {
    char address[64];
    std::snprintf(address, sizeof address, "2001:db8:%x:%x::1", i >> 16, i & 0xffff);
    limiter.Allow(address);
  }
  EXPECT_EQ(limiter.Size(), kCap);

  // The honest windows stand as they were.
  EXPECT_EQ(admitted("198.51.100.1", 10), 0);
  EXPECT_EQ(admitted("198.51.100.2", 100), 60);
  EXPECT_EQ(admitted("2001:db8:aa:1::2", 10), 0);  // the same /64

  // A client beyond the cap still gets no more than the limit (less when
  // its shared budget counted some of the flood).
  EXPECT_LE(admitted("203.0.113.8", 150), 100);

  // Every window has ended, but until the clean-up the shards are full: a
  // new client is counted in a shared budget, whose window is its own now.
  now = start + 62s;
  const std::string late = "203.0.113.9";
  EXPECT_EQ(admitted(late, 150), 100);
  EXPECT_EQ(limiter.Size(), kCap);

  // Once the clean-up made room, the late client gets an entry of its own,
  // but it keeps what its shared window counted until that window ends: a
  // freed place never buys a fresh budget.
  now = start + 63s;
  limiter.Cleanup();
  EXPECT_EQ(limiter.Size(), 0u);
  EXPECT_FALSE(limiter.Allow(late));
  EXPECT_EQ(limiter.Size(), 0u);  // refused: no entry made
  now = start + 122s + 1ns;
  EXPECT_EQ(admitted(late, 150), 100);
  EXPECT_EQ(limiter.Size(), 1u);
}

// A limiter nobody started refuses to count (its entries would never be
// cleaned up), naming itself; the middleware's request is answered 500 by
// the recovery that wraps every chain.
TEST(RateLimiterStartTest, CountsNothingBeforeItIsStarted) {
  RateLimiter limiter(100, 60s, nullptr, false);
  try {
    limiter.Allow("10.0.0.1");
    ADD_FAILURE() << "counted before Start";
  } catch (const shared::utils::NotStarted& e) {
    EXPECT_STREQ(e.what(), "rate limiter used before it was started");
  }
  EXPECT_EQ(limiter.Size(), 0u);
  limiter.Start();
  EXPECT_TRUE(limiter.Allow("10.0.0.1"));
}

TEST(RateLimiterConcurrencyTest, ConcurrentRequestsNeverExceedTheLimit) {
  RateLimiter limiter(100, 60s, nullptr, false);
  limiter.Start();
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (limiter.Allow("shared")) admitted.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 100);
}

TEST(RateLimiterConcurrencyTest, CleanupThreadStopsPromptly) {
  auto limiter = NewRateLimiter(100, 60s);
  limiter->Start();
  limiter->Allow("x");
  const auto before = std::chrono::steady_clock::now();
  limiter.reset();  // joins the clean-up thread, which sleeps 60 s between runs
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
}  // namespace tavok::interfaces::http::middleware
